// trevik-packgen: writes a synthetic .trevik pack and/or GGUF file from a
// description file.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tools/packgen/packgen.h"

namespace {

const char* const kUsage =
    "usage: trevik-packgen DESCRIPTION [--pack OUT.trevik] [--gguf OUT.gguf] [--profile OUT.prof]\n"
    "  --profile writes the expert profile of the description's experts (every one ranked, in order)\n"
    "\n"
    "Description lines (a '#' starts a comment):\n"
    "  seed N                         seed of the random weights (default 1)\n"
    "  random_cap BYTES               random bytes per tensor at most; the rest stays a hole\n"
    "  condition                      random F32 and Q8_0 tensors (but token_embd and output) conditioned\n"
    "                                 like trained weights: norms 1 +- 0.1, biases +- 0.1, matrices a gain\n"
    "                                 of 1/sqrt(row length), Q8_0 block scales varying within a tensor\n"
    "  kv KEY TYPE VALUE              TYPE: str u64 i64 f64 bool u32 i32 f32 (str takes the rest of the line)\n"
    "  kv KEY arr:TYPE V1 V2 ...      an array\n"
    "  tensor NAME TYPE D0 [D1..]     [section=S] [fill=zero|random] [bytes=N] [layers=N: NAME holds {L}]\n"
    "                                 [range=LO,HI: seeded values in [LO, HI) (F32, F16, BF16, F8_E4M3,\n"
    "                                 IQ4_NL, block formats with a quantizer)] [values=V1,V2,..: F32 values]\n"
    "  dense NAME TYPE NE0 NE1        [form=F] [code_bits=B] [layers=N] [fill=zero: no source bytes, a hole]\n"
    "                                 [range=LO,HI: seeded values in [LO, HI) in the row's source encoding]\n"
    "  dense_align N                  alignment of the dense arena (default 256)\n"
    "  experts layers=N [first=F] experts=E hidden=H ff=F gate=T down=T [up=T] [version=V] [random_bytes=N] [align=N]\n"
    "                                 [conditioned=1: whole Q8_0 blobs, gate and up 3/sqrt(hidden), down 1/sqrt(ff)]\n"
    "                                 [conditioned_fp8_fp4=1: whole MXFP8 and NVFP4 blobs the same way: block\n"
    "                                 scales varying, NVFP4 tensor scales 3/sqrt(hidden), 3/sqrt(hidden), 1/sqrt(ff)]\n"
    "  hc8 NAME ROWS COLS [groups=G] [layers=N]\n"
    "  hcfp8 NAME ROWS COLS [layers=N] [scale=S: finite E4M3 codes of magnitude 1/8 to 4, BF16 row\n"
    "                                 scales of S/4 within 10%]\n"
    "  section NAME text=TEXT         (\\n in TEXT is a line break) | section NAME file=PATH\n"
    "  meta NAME JSON                 a further top-level member of the meta\n"
    "  unlisted SECTION               the section's tensors are left out of meta \"tensors\"\n"
    "  tokenizer VOCAB PRE [SPECIAL..] the tables of a byte-level BPE vocabulary of VOCAB ids: the 256\n"
    "                                 byte tokens, two merges, reserved ids, the SPECIAL tokens last;\n"
    "                                 PRE the pre-tokenizer the tables name (replaces tokenizer.ggml.*)\n";

}  // namespace

// Exit codes are 0 for success or help, 2 for a bad command line and 1 for a failed read, parse or
// write. The pack, the profile and the GGUF file are written in that order from one parsed spec,
// so an output finished before a later failure stays on disk.
int main(int argc, char** argv) {
  std::string description, pack_out, gguf_out, profile_out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An output option counts only when a value follows it. A trailing "--pack" falls through to
    // the usage text, because the description branch refuses words that begin with "--". A
    // repeated option keeps its last value.
    if ((a == "--pack" || a == "--gguf" || a == "--profile") && i + 1 < argc) {
      (a == "--pack" ? pack_out : a == "--gguf" ? gguf_out : profile_out) = argv[++i];
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stderr);
      return 0;
    } else if (description.empty() && a.rfind("--", 0) != 0) {
      // Only the first positional word is the description; a second one ends in the usage text.
      description = a;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // The command needs a description and at least one of the three outputs; otherwise it stops
  // before opening a file.
  if (description.empty() || (pack_out.empty() && gguf_out.empty() && profile_out.empty())) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  namespace pf = trevik::platform;
  namespace pg = trevik::tools::packgen;
  uint64_t size = 0;
  int fd = pf::file_open_read(description);
  // The size comes from the path and the bytes from the descriptor, so the descriptor may already
  // be open when the size query fails and has to be closed on that way out.
  if (fd < 0 || !pf::file_size(description, size)) {
    std::fprintf(stderr, "trevik-packgen: error: cannot open %s\n", description.c_str());
    if (fd >= 0) pf::file_close(fd);
    return 1;
  }
  std::string text(static_cast<size_t>(size), '\0');
  // The result is kept in ok so that the descriptor is closed once for both outcomes before the
  // error return.
  bool ok = pf::file_read_exact_at(fd, text.data(), size, 0);
  pf::file_close(fd);
  if (!ok) {
    std::fprintf(stderr, "trevik-packgen: error: cannot read %s\n", description.c_str());
    return 1;
  }
  pg::PackSpec spec;
  std::string error;
  // Parsing finishes before an output is created, so a bad description leaves existing output
  // files alone.
  if (!pg::parse_description(text, spec, error)) {
    std::fprintf(stderr, "trevik-packgen: error: %s\n", error.c_str());
    return 1;
  }
  if (!pack_out.empty()) {
    pg::WriteResult result;
    if (!pg::write_pack(spec, pack_out, error, &result)) {
      std::fprintf(stderr, "trevik-packgen: error: %s\n", error.c_str());
      return 1;
    }
    std::printf("%s: %zu sections, %llu bytes\n", pack_out.c_str(), result.sections.size(),
                static_cast<unsigned long long>(result.file_size));
  }
  if (!profile_out.empty()) {
    // An empty vector means failure with the reason in error; the file is then not created, so an
    // existing profile is not touched.
    const std::vector<uint8_t> bytes = pg::expert_profile_bytes(spec, error);
    const int fd = bytes.empty() ? -1 : pf::file_create(profile_out);
    if (bytes.empty() || fd < 0 || !pf::file_write_all_at(fd, bytes.data(), bytes.size(), 0)) {
      // Empty bytes select the generator's message; otherwise creating or writing the file failed
      // and the message names the path.
      std::fprintf(stderr, "trevik-packgen: error: %s\n",
                   bytes.empty() ? error.c_str() : ("cannot write " + profile_out).c_str());
      // A failed write closes the descriptor but leaves whatever was written at the output path.
      if (fd >= 0) pf::file_close(fd);
      return 1;
    }
    pf::file_close(fd);
    std::printf("%s: expert profile, %zu bytes\n", profile_out.c_str(), bytes.size());
  }
  if (!gguf_out.empty()) {
    if (!pg::write_gguf(pg::gguf_of_pack(spec), gguf_out, error)) {
      std::fprintf(stderr, "trevik-packgen: error: %s\n", error.c_str());
      return 1;
    }
    // The count is that of the spec's tensor list, in which a layers=N line stands as N entries.
    std::printf("%s: %zu tensors\n", gguf_out.c_str(), spec.tensors.size());
  }
  return 0;
}
