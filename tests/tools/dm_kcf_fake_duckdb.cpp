// A stand-in for DuckDB's shared library that dm_kcf_columnar_import_test has dm_kcf load
// (DM_KCF_DUCKDB) in place of the real one: it has only duckdb_library_version, which answers
// DM_FAKE_DUCKDB_VERSION, so that the version check and the look-up of the other functions can
// be seen to refuse it.
extern "C" const char* duckdb_library_version() {
    return DM_FAKE_DUCKDB_VERSION;
}
