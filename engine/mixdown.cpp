// TODO(mixdown): stub
