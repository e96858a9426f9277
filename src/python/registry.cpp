/*
 * Lists what the module exposes, with the factory that builds each object. The vector is built on
 * the first call and the same one is returned on every later call.
 */
#include "python/registry.hpp"
#include "python/diff.hpp"
#include "python/io.hpp"
#include "python/metadata_object.hpp"

namespace korvel::py {

const std::vector<Registration>& registrations() {
  // Entries with a third field of false stay out of __all__; every other entry takes the default
  // of true.
  static const std::vector<Registration> list = {
      {"_read_sav", read_sav_function},
      {"_read_sav_meta", read_sav_meta_function},
      {"_write_sav", write_sav_function},
      {"_is_string_format", is_string_format_function, false},
      {"SpssMetadata", metadata_type},
      {"MetaDiff", metadiff_type},
      {"_ArrowData", arrow_data_type},
      {"_SavBatchReader", batch_reader_type},
      {"_open_regular_file", open_regular_file_function, false},
      {"_compressions", compressions_tuple, false},
  };
  return list;
}

}  // namespace korvel::py
