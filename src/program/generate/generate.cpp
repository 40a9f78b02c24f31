/*
 * Feeds a prompt of token ids and image rows into a model session, then prints the ids the model
 * picks until an end id, the token limit or, in teacher mode, the oracle's end. run_generate
 * validates the arguments and encodes the images, adapter_prompt fills the session and picks the
 * first token, and a window loop produces the rest, verifying several drafts in one decode where
 * the session allows it. Throughout the loop, position is the next session row to fill and last is
 * the token that goes there. The logits dump and the serial mode come from the shared record
 * behind generate_settings(), so they must be set before a run.
 */
#include "program/generate/generate.h"

#include <chrono>

#include "model/session_args.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::program::generate {

namespace {

constexpr const char* kTag = "trevik generate";

using Clock = std::chrono::steady_clock;

// Counts in nanoseconds before dividing, so fractions survive: 1,500,000 ns gives 1.5.
double ms_between(Clock::time_point a, Clock::time_point b) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e6;
}

// Appends one row as raw floats with no header or separator, so a reader of the dump must know
// logits_width. Without a dump or a row it does nothing, which lets callers pass a null row.
void write_row(const float* row) {
  GenerateSettings& s = generate_settings();
  if (s.logits_dump == nullptr || row == nullptr || s.logits_width <= 0) return;
  std::fwrite(row, sizeof(float), static_cast<size_t>(s.logits_width), s.logits_dump);
}

// Prints generated ids: one "T %d" line each, collected per window and
// written with one flush.
struct TokenSink {
  int64_t printed = 0;
  // Held by reference: the list given to the constructor must outlive the sink.
  const std::vector<int64_t>& end_ids;
  bool stopped = false;
  std::string pending;

  explicit TokenSink(const std::vector<int64_t>& ends) : end_ids(ends) {}

  // An end id is itself printed and counted before stopped is set; nothing clears stopped again,
  // so callers test it before each further print.
  void print(int32_t id) {
    pending += platform::format_string("T %d\n", id);
    ++printed;
    for (const int64_t end : end_ids) {
      if (end == id) stopped = true;
    }
  }
  void flush() {
    if (!pending.empty()) platform::protocol_write(pending);
    pending.clear();
  }
};

// Returns false for an unreadable file and for an empty one alike.
bool read_image_file(const std::string& path, std::vector<uint8_t>& bytes) {
  bytes.clear();
  std::FILE* f = platform::file_fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t piece[16384];
  for (;;) {
    const size_t n = std::fread(piece, 1, sizeof piece, f);
    bytes.insert(bytes.end(), piece, piece + n);
    // A short read means end of file or an error, and ferror below tells them apart. A 40,000-byte
    // file arrives as 16384, 16384 and 7232 bytes.
    if (n < sizeof piece) break;
  }
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok && !bytes.empty();
}

// Appends one line per drafted window, for example "D 57 1203 88/0.912 41/0.500" for position 57,
// last token 1203 and two drafts with their probabilities. The file is reopened on each call, and
// a failed open drops the line without stopping generation.
void log_draft_line(int64_t position, int32_t last, const int32_t* drafts, const float* probs,
                    int32_t count) {
  const std::string& path = platform::trace_settings().draft_log;
  if (path.empty()) return;
  std::string line = platform::format_string("D %lld %d", static_cast<long long>(position), last);
  for (int32_t i = 0; i < count; ++i) line += platform::format_string(" %d/%.3f", drafts[i], probs[i]);
  line += '\n';
  std::FILE* f = platform::file_fopen(path, "a");
  if (f == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

}  // namespace

// One record for the whole process, built on first use and handed out by reference, so a change by
// one caller is seen by all.
GenerateSettings& generate_settings() {
  static GenerateSettings settings;
  return settings;
}

// Needs a non-empty prompt and images in rising position order. Ten ids with a 6-row image at 4
// and start 0 run as ids 0-3 at rows 0-3, the image at rows 4-9, ids 4-8 at rows 10-14, and the
// last id at row 15, leaving position at 16.
bool adapter_prompt(model::ModelSession& session, const std::vector<int32_t>& prompt,
                    std::vector<AdapterImage>& images, int32_t& next, int64_t& position, AdapterTimes& times,
                    std::string& error, float* logits, uint64_t start,
                    const kernels::SamplerParams* sampling) {
  GenerateSettings& settings = generate_settings();
  const Clock::time_point begin = Clock::now();
  // start serves both as the first row to fill and, below, as the first prompt index to feed, so
  // ids before it are skipped as already present.
  position = static_cast<int64_t>(start);
  int64_t total = static_cast<int64_t>(prompt.size());
  for (const AdapterImage& image : images) total += image.rows;
  std::vector<float> dump_row;
  if (settings.logits_dump != nullptr && settings.logits_width > 0) {
    dump_row.assign(static_cast<size_t>(settings.logits_width), 0.0f);
  }
  // Stays null without a dump, so the decodes below ask for no logits.
  float* const serial_row = dump_row.empty() ? nullptr : dump_row.data();

  model::Result result;
  int64_t index = static_cast<int64_t>(start);
  const int64_t last_index = static_cast<int64_t>(prompt.size()) - 1;
  // One pass more than there are images: the extra pass feeds the text after the last image.
  for (size_t stretch = 0; stretch <= images.size() && result.ok(); ++stretch) {
    AdapterImage* image = stretch < images.size() ? &images[stretch] : nullptr;
    // The final stretch stops short of the last id, which is decoded separately below because its
    // row picks the first new token.
    const int64_t boundary = image != nullptr ? image->position : last_index;
    // No text is fed when an image sits at index 0, shares its position with the one before, or
    // stands right before the last id.
    if (boundary > index) {
      const int32_t count = static_cast<int32_t>(boundary - index);
      // Serial mode decodes one id at a time and reports each row's pick; the batched path gives
      // no picks for these rows.
      if (settings.serial_prompt) {
        for (int64_t k = index; k < boundary && result.ok(); ++k) {
          int32_t out = -1;
          model::DecodeRequest request;
          request.tokens = &prompt[static_cast<size_t>(k)];
          request.count = 1;
          request.position = position;
          request.last_pick = &out;
          request.logits = serial_row;
          result = session.decode_window(request);
          if (!result.ok()) break;
          write_row(serial_row);
          platform::protocol_printf("R %lld %d\n", static_cast<long long>(position), out);
          ++position;
        }
      } else {
        const Clock::time_point t0 = Clock::now();
        model::PrefillRequest request;
        request.ids = &prompt[static_cast<size_t>(index)];
        request.count = count;
        request.start = position;
        // Rows still to come after this chunk, leaving out the last id. In the example above the
        // first chunk gives 16 - 4 - 0 - 1 = 11 (6 image rows and 5 ids), the second 16 - 5 - 10 -
        // 1 = 0, so more turns false on the last chunk.
        request.remaining = total - count - position - 1;
        request.more = request.remaining > 0;
        result = session.prefill_chunk(request);
        if (result.ok()) {
          platform::log_info(kTag, "batched prefill %d tokens in %.0f ms", count,
                             ms_between(t0, Clock::now()));
          position += count;
        }
      }
      // The break in the serial loop leaves only that loop; this one keeps the image from being
      // fed after a failure.
      if (!result.ok()) break;
    }
    if (image != nullptr) {
      const Clock::time_point t0 = Clock::now();
      result = session.prefill_embeddings(image->embeddings.data(), image->rows, position, image->grid);
      if (!result.ok()) break;
      platform::log_info(kTag, "image prefill %d rows in %.0f ms", image->rows, ms_between(t0, Clock::now()));
      position += image->rows;
    }
    // Only text moves index. An image takes up session rows but no prompt ids, so from the first
    // image on position runs ahead of index.
    if (boundary > index) index = boundary;
  }
  if (result.ok()) {
    // A caller's buffer takes precedence over the dump row, and is also what gets dumped, so with
    // a dump active it must hold at least logits_width floats.
    float* row = logits != nullptr ? logits : serial_row;
    model::DecodeRequest request;
    request.tokens = &prompt[static_cast<size_t>(last_index)];
    request.count = 1;
    request.position = position;
    request.last_pick = &next;
    request.logits = row;
    request.sampler = sampling;
    result = session.decode_window(request);
    if (result.ok()) {
      write_row(row);
      ++position;
    }
  }
  // The times are filled in on failure too; end_position then tells how far the prompt got. error
  // is written only on failure.
  times.prompt_ms = ms_between(begin, Clock::now());
  times.end_position = position;
  times.start_position = static_cast<int64_t>(start);
  if (!result.ok()) error = result.message;
  return result.ok();
}

// Returns 0 when generation ran to its end, 1 when an image or the session failed, 2 when the
// arguments are refused. A non-empty oracle supplies the drafts in place of the session; teacher
// additionally makes the oracle's tokens, not the model's picks, the input of later windows.
int run_generate(model::ModelSession& session, const std::vector<int64_t>& prompt_ids, int64_t max_new,
                 const std::vector<int64_t>& end_ids, const std::vector<std::string>& image_paths,
                 const std::vector<int64_t>& image_at, const std::vector<int64_t>& oracle, bool teacher,
                 const kernels::SamplerParams& sampling) {
  GenerateSettings& settings = generate_settings();
  if (prompt_ids.empty()) {
    platform::log_error(kTag, "empty prompt: supply --tokens or --tokens-file");
    return 2;
  }
  if (image_at.size() != image_paths.size()) {
    platform::log_error(kTag, "every --image needs an --image-at");
    return 2;
  }
  std::vector<int32_t> prompt;
  prompt.reserve(prompt_ids.size());
  for (const int64_t id : prompt_ids) prompt.push_back(static_cast<int32_t>(id));

  std::vector<AdapterImage> images(image_paths.size());
  for (size_t i = 0; i < image_paths.size(); ++i) {
    AdapterImage& image = images[i];
    image.position = image_at[i];
    // Equal positions pass, so positions 4 and 4 place two images back to back, while 4 then 3 is
    // refused. adapter_prompt relies on this order.
    if (image.position < 0 || image.position >= static_cast<int64_t>(prompt.size()) ||
        (i > 0 && image.position < images[i - 1].position)) {
      platform::log_error(kTag, "--image-at must rise and stay inside the prompt");
      return 2;
    }
    std::vector<uint8_t> bytes;
    const Clock::time_point t0 = Clock::now();
    model::Result result;
    if (!read_image_file(image_paths[i], bytes)) {
      result = model::Result::failed("cannot read the image");
    } else {
      model::ImageBatch batch;
      batch.bytes = bytes.data();
      batch.size = bytes.size();
      batch.embeddings = &image.embeddings;
      batch.rows = &image.rows;
      batch.grid = &image.grid;
      result = session.encode_images(batch);
    }
    if (!result.ok()) {
      platform::log_error(kTag, "%s: %s", image_paths[i].c_str(), result.message.c_str());
      return 1;
    }
    platform::log_info(kTag, "image %s -> %d rows in %.0f ms", image_paths[i].c_str(), image.rows,
                       ms_between(t0, Clock::now()));
  }
  if (!images.empty()) session.refill_tier();

  int32_t first = -1;
  int64_t position = 0;
  AdapterTimes times;
  std::string error;
  const Clock::time_point prompt_start = Clock::now();
  const bool prompt_ok =
      adapter_prompt(session, prompt, images, first, position, times, error, nullptr, 0, &sampling);
  const Clock::time_point prompt_end = Clock::now();
  if (!prompt_ok) {
    platform::log_error(kTag, "%s", error.c_str());
    return 1;
  }

  int32_t rows = session.window_rows();
  if (rows < 1) rows = 1;
  const bool dumping = settings.logits_dump != nullptr && settings.logits_width > 0;
  // Logits are requested only for single-row windows, so a dump forces rows to 1; that also
  // switches off drafts taken from the oracle.
  if (dumping && rows >= 2) {
    platform::log_info(kTag, "--diag-logits: no drafting, one row per window");
    rows = 1;
  }
  // The first row of a window is taken by the last token, so 4 rows leave room for 3 drafts.
  const int32_t most_drafts = rows - 1;
  std::vector<int32_t> input(static_cast<size_t>(rows));
  std::vector<int32_t> drafts(static_cast<size_t>(rows));
  std::vector<float> probs(static_cast<size_t>(rows));
  std::vector<int32_t> output(static_cast<size_t>(rows));
  std::vector<int64_t> proposed_at(static_cast<size_t>(rows), 0);
  std::vector<int64_t> accepted_at(static_cast<size_t>(rows), 0);
  std::vector<float> logits_row;
  if (dumping) logits_row.assign(static_cast<size_t>(settings.logits_width), 0.0f);

  TokenSink sink(end_ids);
  // A private copy, since the counter changes with every window.
  kernels::SamplerParams draw = sampling;
  int32_t last = first;
  // The first token was already picked by the prompt's last row, so it is printed here and the
  // loop starts with one token counted. With max_new below 1 the prompt still runs but nothing is
  // printed.
  if (max_new >= 1) {
    sink.print(first);
    sink.flush();
    if (teacher && !oracle.empty()) last = static_cast<int32_t>(oracle[0]);
  }
  int64_t windows = 0;
  int64_t proposed_total = 0;
  int64_t accepted_total = 0;
  int64_t mismatches = 0;
  double draft_ms = 0;
  double verify_ms = 0;

  while (!sink.stopped && sink.printed < max_new) {
    const Clock::time_point window_start = Clock::now();
    int32_t draft_count = 0;
    if (oracle.empty()) {
      if (most_drafts >= 1) {
        model::DraftRequest request;
        request.last_token = last;
        request.position = position;
        request.most = most_drafts;
        model::Result r = session.draft(request);
        if (r.code == model::Result::kOk) {
          r = session.draft_end(drafts.data(), probs.data(), most_drafts, &draft_count);
          if (r.code == model::Result::kOk) {
            // Clamped because the count indexes drafts and input, which hold only rows entries.
            if (draft_count < 0) draft_count = 0;
            if (draft_count > most_drafts) draft_count = most_drafts;
            log_draft_line(position, last, drafts.data(), probs.data(), draft_count);
          }
        }
        // A refused draft is not an error: the window goes on with the last token alone. Any other
        // failure ends the run.
        if (r.code != model::Result::kOk && r.code != model::Result::kRefused) {
          platform::log_error(kTag, "%s", r.message.c_str());
          return 1;
        }
        if (r.code != model::Result::kOk) draft_count = 0;
      }
    } else if (most_drafts >= 1) {
      // oracle[0] stands for the first printed token, so with one token printed the drafts start
      // at oracle[1]. Near the oracle's end the window simply gets shorter.
      for (int64_t k = sink.printed; k < static_cast<int64_t>(oracle.size()) && draft_count < most_drafts;
           ++k) {
        drafts[static_cast<size_t>(draft_count++)] = static_cast<int32_t>(oracle[static_cast<size_t>(k)]);
      }
    }

    // Row k's pick is the token that follows input[k], so output[k] is what drafts[k] has to
    // match.
    input[0] = last;
    for (int32_t k = 0; k < draft_count; ++k)
      input[static_cast<size_t>(k + 1)] = drafts[static_cast<size_t>(k)];
    const int32_t n = draft_count + 1;

    const Clock::time_point decode_start = Clock::now();
    // Stays -1 unless the session reports a count, which selects the comparison further down.
    int32_t accepted = -1;
    model::DecodeRequest request;
    request.tokens = input.data();
    request.count = n;
    request.position = position;
    // The window's first row draws at the number of tokens printed so far, each later row one on
    // (the prompt's last row drew the first token at 0).
    draw.counter = static_cast<uint64_t>(sink.printed);
    request.sampler = &draw;
    if (n == 1) {
      request.last_pick = &output[0];
      request.logits = dumping ? logits_row.data() : nullptr;
    } else {
      request.picks = output.data();
      request.accepted = &accepted;
    }
    const model::Result r = session.decode_window(request);
    if (!r.ok()) {
      platform::log_error(kTag, "%s", r.message.c_str());
      return 1;
    }
    verify_ms += ms_between(decode_start, Clock::now());
    draft_ms += ms_between(window_start, decode_start);

    // q is the length of the accepted prefix; a match after the first miss does not count, as its
    // row was computed on a rejected token. Drafts 5 9 7 against picks 5 9 2 4 give q = 2.
    int32_t q = 0;
    if (accepted >= 0) {
      q = accepted > n - 1 ? n - 1 : accepted;
    } else {
      while (q < n - 1 && output[static_cast<size_t>(q)] == drafts[static_cast<size_t>(q)]) ++q;
    }
    ++windows;
    proposed_total += n - 1;
    accepted_total += q;
    for (int32_t p = 0; p < n - 1; ++p) {
      ++proposed_at[static_cast<size_t>(p)];
      if (p < q) ++accepted_at[static_cast<size_t>(p)];
    }
    if (dumping) write_row(logits_row.data());

    // Every row is kept in teacher mode, even after a mismatch, because the inputs are the
    // oracle's own tokens. What gets printed is the model's picks.
    if (teacher) {
      for (int32_t k = 0; k < n && !sink.stopped && sink.printed < max_new; ++k) {
        const int64_t u = sink.printed;
        const int32_t id = output[static_cast<size_t>(k)];
        if (u < static_cast<int64_t>(oracle.size()) && id != oracle[static_cast<size_t>(u)]) ++mismatches;
        sink.print(id);
      }
      sink.flush();
      position += n;
      // Ends the run once the oracle is used up, even below max_new, and keeps the index on the
      // next line in range.
      if (sink.printed >= static_cast<int64_t>(oracle.size())) break;
      last = static_cast<int32_t>(oracle[static_cast<size_t>(sink.printed - 1)]);
    } else {
      // Prints the q accepted drafts and the model's own pick after them, so even a window with no
      // accepted draft yields one token.
      for (int32_t k = 0; k <= q && !sink.stopped && sink.printed < max_new; ++k) {
        sink.print(output[static_cast<size_t>(k)]);
      }
      sink.flush();
      // Steps over the last token and the accepted drafts only, so the next window starts on the
      // rows of rejected drafts. From position 20 with q = 2 it moves to 23, where output[2] is
      // fed next.
      position += q + 1;
      last = output[static_cast<size_t>(q)];
    }
  }
  const Clock::time_point loop_end = Clock::now();

  // The token count includes the first one, whose pick falls in the prompt time.
  platform::log_info(kTag, "prompt %.0f ms, %lld tokens in %.0f ms", ms_between(prompt_start, prompt_end),
                     static_cast<long long>(sink.printed), ms_between(prompt_end, loop_end));
  if (rows >= 2) {
    std::string by_position;
    // Drafts fill a window from slot 0 up, so the first slot never proposed ends the list. "9/10
    // 6/10 2/7" means the third slot was proposed in 7 windows and accepted in 2.
    for (int32_t p = 0; p <= rows - 2 && proposed_at[static_cast<size_t>(p)] > 0; ++p) {
      if (!by_position.empty()) by_position += ' ';
      by_position +=
          platform::format_string("%lld/%lld", static_cast<long long>(accepted_at[static_cast<size_t>(p)]),
                                  static_cast<long long>(proposed_at[static_cast<size_t>(p)]));
    }
    platform::log_info(kTag, "drafts accepted by position: %s", by_position.c_str());
    const std::string teacher_text = teacher ? platform::format_string(", %lld picks differ from the oracle",
                                                                       static_cast<long long>(mismatches))
                                             : std::string();
    // Each window counts as one token plus its accepted drafts: 10 windows with 15 accepted give
    // 2.50.
    const double per_window =
        windows > 0 ? static_cast<double>(windows + accepted_total) / static_cast<double>(windows) : 0;
    platform::log_info(kTag,
                       "windows %lld of %.2f tokens: %lld of %lld drafts accepted%s; draft %.2f ms, verify "
                       "%.2f ms per window",
                       static_cast<long long>(windows), per_window, static_cast<long long>(accepted_total),
                       static_cast<long long>(proposed_total), teacher_text.c_str(),
                       windows > 0 ? draft_ms / static_cast<double>(windows) : 0.0,
                       windows > 0 ? verify_ms / static_cast<double>(windows) : 0.0);
  }
  return 0;
}

}  // namespace trevik::program::generate
