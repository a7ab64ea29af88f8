// Empty: the target exists to build the unit tests' precompiled header.
