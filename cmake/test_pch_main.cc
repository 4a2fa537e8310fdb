// Host of the test sources' shared precompiled header (cmake/TrelvixTesting.cmake): built
// with exactly the tests' flags so that every test can reuse its header.
int main() { return 0; }
