// The test library's own unit: everything it exports comes from the SKF
// layer's archive, each listed name pulled in by the link.
