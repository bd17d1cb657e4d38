// The one source of imgchk_gtest_pch, the target that makes the tests' precompiled
// GoogleTest header (CMakeLists.txt); it compiles to nothing.
