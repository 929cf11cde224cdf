// The codec tests' helpers (moving source, Annex B splitting, the external
// tools), built into this test program as well.
#include "tests/codec/codec_test_util.cpp"
