// TODO(engine): the fake backend
