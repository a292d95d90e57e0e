// The PKCS#11 test module's own unit: everything it exports comes from the
// interface's archive, pulled in by the function list.
