// Opens a system file from the fuzzer's bytes and reads it to the end (fuzz/read_harness.hpp).
#include "read_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzzing::read_through({data, data + size});
  return 0;
}
