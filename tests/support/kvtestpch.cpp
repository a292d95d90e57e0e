// Owner of the precompiled header that every test program reuses (GoogleTest,
// GoogleMock and the standard headers the suites use most); never run.
int main() { return 0; }
