// Gives every module library at least one source while it grows.
