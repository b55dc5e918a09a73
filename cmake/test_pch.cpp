// The target that owns the test programs' precompiled GoogleTest header (cmake/QV.cmake).
