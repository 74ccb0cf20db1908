// TODO(writer): stub
