// Writes the decoder case table into tests/vectors/vectors.json, keeping the
// file's other sections as they are:
//
//   export_decoder_cases tests/vectors/vectors.json
//
// The vectors test fails while the file and the table (or the decoder) differ.
#include <fstream>
#include <iostream>

#include "vectors/case_export.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) == "--help") {
    std::cerr << "usage: export_decoder_cases VECTORS.json\n"
                 "Replaces the file's \"decoder_cases\" and \"builtin_names\" with those of\n"
                 "the C++ decoder case table.\n";
    return argc == 2 ? 0 : 2;
  }
  using velmorin::vectors::Json;
  Json vectors;
  {
    std::ifstream in(argv[1]);
    if (!in) {
      std::cerr << "export_decoder_cases: cannot read " << argv[1] << "\n";
      return 1;
    }
    vectors = Json::parse(in);
  }
  vectors["builtin_names"] = velmorin::vectors::ExportBuiltinNames();
  vectors["decoder_cases"] = velmorin::vectors::ExportDecoderCases();
  std::ofstream out(argv[1]);
  out << vectors.dump(1) << "\n";
  return out ? 0 : 1;
}
