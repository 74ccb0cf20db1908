// TODO(engine): stub
