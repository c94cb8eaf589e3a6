// The shared library is the core archive, whole; this unit only gives the target a source.
