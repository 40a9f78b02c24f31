// The dequantise-and-multiply products of a prompt chunk's GPU experts.
#include "models/qwen4exp/prefill/expert_products.h"

#include <algorithm>

#include "kernels/experts/exl3_kernels.h"
#include "kernels/experts/native_expert_layout.h"
#include "kernels/iqmv/iq_dequant.h"
#include "prefill/kernels/prefill_kernels.h"
#include "prefill/lowp/moe_fp4.h"
#include "prefill/mmq/mmq.h"
#include "prefill/prompt_bytes.h"

namespace trevik::models::qwen4exp {

namespace {
constexpr int32_t kNvfp4 = 40;
}  // namespace

// Gathers the input rows into expert order: sorted row j is a copy of input row position_row[j],
// so the rows of one expert lie together and a product can take them as one block.
void sort_activations(const uint16_t* input_f16, const int32_t* position_row, uint16_t* sorted, int64_t pairs,
                      int64_t width, cudaStream_t stream) {
  if (pairs > 0) prefill::gather_rows16(input_f16, position_row, sorted, pairs, width, stream);
}

// Tells whether dequant_expert can expand this layout with the f16 block expanders. A negative
// up_type means the up rows share the gate rows' type.
bool dequant_takes(const kernels::cpu::ActivationFormat& row, int64_t width, int64_t ffn) {
  const int32_t up_type = row.up_type >= 0 ? row.up_type : row.gate_type;
  // The f16 expanders: no BF16 parts, gate/up rows of a multiple of 256 values, and parts that
  // are plain rows of whole blocks.
  auto takes = [](int32_t t) { return t != 30 && kernels::iq_type_supported(t); };
  if (row.tail_bytes != 0 || !takes(row.gate_type) || !takes(up_type) || !takes(row.down_type) || width % 256 != 0 ||
      (width * ffn) % 256 != 0)
    return false;
  // Row bytes times the row count must equal the packed matrix size. A layout with padded rows
  // fails here, since the expanders walk the blocks without a stride.
  if (row.gate_row_bytes * static_cast<uint64_t>(ffn) !=
          static_cast<uint64_t>(prefill::mmq::matrix_bytes(row.gate_type, ffn, width)) ||
      row.up_row_bytes * static_cast<uint64_t>(ffn) != static_cast<uint64_t>(prefill::mmq::matrix_bytes(up_type, ffn, width)) ||
      row.down_row_bytes * static_cast<uint64_t>(width) !=
          static_cast<uint64_t>(prefill::mmq::matrix_bytes(row.down_type, width, ffn)))
    return false;
  // The SwiGLU that follows takes no limit, soft cap or GELU switch, so a layout that sets one is
  // declined.
  return row.activation.limit <= 0.0f && row.activation.gate_softcap <= 0.0f && row.activation.gelu == 0;
}

DequantSide::~DequantSide() {
  // The side stream is drained before its events go, since queued dequantisations still record and
  // wait on them.
  if (stream) (void)cudaStreamSynchronize(stream);
  for (int p = 0; p < 8; ++p) {
    if (filled[p]) (void)cudaEventDestroy(filled[p]);
    if (consumed[p]) (void)cudaEventDestroy(consumed[p]);
  }
  if (stream) (void)cudaStreamDestroy(stream);
}

// Creates the stream and its sixteen events on first use and does nothing later. The handles are
// built in locals and moved to the members once they all exist, so a set `stream` also means that
// the events are there.
bool DequantSide::ensure() {
  if (stream) return true;
  cudaStream_t s = nullptr;
  cudaEvent_t f[8] = {}, c[8] = {};
  bool ok = cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) == cudaSuccess;
  // The loop stops at the first failure and leaves the remaining handles null, which the cleanup
  // below skips.
  for (int p = 0; p < 8 && ok; ++p)
    ok = cudaEventCreateWithFlags(&f[p], cudaEventDisableTiming) == cudaSuccess &&
         cudaEventCreateWithFlags(&c[p], cudaEventDisableTiming) == cudaSuccess;
  if (!ok) {
    (void)cudaGetLastError();
    for (int p = 0; p < 8; ++p) {
      if (f[p]) (void)cudaEventDestroy(f[p]);
      if (c[p]) (void)cudaEventDestroy(c[p]);
    }
    if (s) (void)cudaStreamDestroy(s);
    return false;
  }
  stream = s;
  for (int p = 0; p < 8; ++p) {
    filled[p] = f[p];
    consumed[p] = c[p];
  }
  return true;
}

const char* const kNoSideStream = "prefill: cannot create the EXL3 dequantisation stream or its events";

// The EXL3 path expands gate and up in one call with one type, so a layout whose up type differs
// from its gate type is declined.
bool exl3_dequant_takes(const kernels::cpu::ActivationFormat& row, int64_t width, int64_t ffn) {
  const int32_t up_type = row.up_type >= 0 ? row.up_type : row.gate_type;
  if (!kernels::is_exl3_type(row.gate_type) || up_type != row.gate_type ||
      !kernels::exl3_types_ok(row.gate_type, row.down_type, width, ffn))
    return false;
  return row.activation.limit <= 0.0f && row.activation.gate_softcap <= 0.0f && row.activation.gelu == 0;
}

// Runs GPU expert i in f16: its weights are expanded into pair i % 8, then its sorted rows go
// through gate/up, SwiGLU and down. The pairs are reused in turn, and `holds` records which expert
// a pair contains. `blob_read` is called once the reads of the blob are queued, with the stream
// they are on. False means the side stream could not be created; nothing was queued and
// `blob_read` was not called.
bool dequant_expert(prefill::Gemm& gemm, const ExpertSplit& split, int64_t i, const uint8_t* blob, ExpertRows& rows,
                    int64_t width, int64_t ffn, const std::function<void(cudaStream_t)>& blob_read,
                    cudaEvent_t ready, cudaStream_t stream) {
  const int64_t p = i % 8;
  DequantPair& pair = rows.pairs[p];
  const kernels::cpu::ActivationFormat* row = rows.layout;
  cudaStream_t read_on = stream;
  // A pair may already hold this expert, because an earlier call expanded it ahead; the blob is
  // then not read again.
  if (pair.holds != i) {
    if (row && kernels::is_exl3_type(row->gate_type)) {
      // This expert and up to three following ones without a ring slot, on the side stream, each
      // into its own pair once the products of the pair's last expert are done.
      if (!rows.side || !rows.side->ensure()) return false;
      DequantSide& side = *rows.side;
      const int64_t g = static_cast<int64_t>(split.gpu_experts.size());
      const uint8_t* blobs[4] = {blob};
      __half* gate_up[4] = {};
      __half* down[4] = {};
      int n = 1;
      // Looking at most three experts ahead stays within the eight pairs: the pair taken for i + t
      // last held expert i + t - 8, whose products were queued before this call. The run ends at
      // the first expert for which `unslotted` returns null.
      while (n < 4 && i + n < g && rows.unslotted) {
        const uint8_t* next = rows.unslotted(i + n);
        if (!next) break;
        blobs[n++] = next;
      }
      // The side stream waits here until the compute stream has finished with the pair's previous
      // expert. Waiting on an event that was never recorded has no effect, so the first round
      // passes straight through.
      for (int t = 0; t < n; ++t) {
        const int64_t q = (i + t) % 8;
        (void)cudaStreamWaitEvent(side.stream, side.consumed[q], 0);
        gate_up[t] = reinterpret_cast<__half*>(rows.pairs[q].gate_up);
        down[t] = reinterpret_cast<__half*>(rows.pairs[q].down);
      }
      // `ready` belongs to expert i's own blob. The following experts in the group have no ring
      // slot, so no copy has to be awaited for them.
      if (ready) (void)cudaStreamWaitEvent(side.stream, ready, 0);
      kernels::NativeExpertLayout layout;
      kernels::native_expert_layout(layout, row->gate_type, row->down_type, width, ffn, 0.0f, row->up_type);
      kernels::exl3_dequant_gu(layout, blobs, gate_up, n, side.stream);
      kernels::exl3_dequant_down(layout, blobs, down, n, side.stream);
      for (int t = 0; t < n; ++t) {
        const int64_t q = (i + t) % 8;
        (void)cudaEventRecord(side.filled[q], side.stream);
        // With i = 6 and n = 4, pairs 6, 7, 0 and 1 now hold experts 6 to 9, and the calls for 7,
        // 8 and 9 skip the expansion.
        rows.pairs[q].holds = i + t;
      }
      // The blob was read on the side stream, so its slot must be released behind that stream's
      // work, not behind the compute stream's.
      read_on = side.stream;
    } else if (row && dequant_takes(*row, width, ffn)) {
      const int32_t up_type = row->up_type >= 0 ? row->up_type : row->gate_type;
      // Gate row r to f16 row 2r, up row r to 2r + 1: the interleaved rows the SwiGLU reads.
      kernels::iq_dequant_gu_f16(row->gate_type, blob, blob + row->up_offset, static_cast<int32_t>(ffn), width,
                                 reinterpret_cast<__half*>(pair.gate_up), stream, nullptr, up_type);
      kernels::iq_dequant_f16(row->down_type, blob + row->down_offset, width * ffn,
                              reinterpret_cast<__half*>(pair.down), stream);
      pair.holds = i;
    } else {
      // Without a layout, or with one neither expander takes, the blob is expanded by the
      // geometry's default routine.
      prefill::blob_dequant_f16(blob, pair.gate_up, pair.down, stream);
      pair.holds = i;
    }
  }
  if (blob_read) blob_read(read_on);
  DequantSide* side = rows.side && rows.side->stream ? rows.side : nullptr;
  // The expansion ran on another stream; without this wait the products could read a half-written
  // pair.
  if (side) (void)cudaStreamWaitEvent(stream, side->filled[p], 0);
  const int32_t e = split.gpu_experts[static_cast<size_t>(i)];
  // Expert e owns rows o to o + n - 1 of the sorted activations, and the same rows of every
  // intermediate buffer.
  const int64_t o = split.offsets[static_cast<size_t>(e)], n = split.counts[static_cast<size_t>(e)];
  if (n > 0) {
    // Offsets scale with the row width of the buffer: for o = 10 and ffn = 8 the gate/up result
    // starts at value 160 and the SwiGLU result at value 80.
    gemm.f16(rows.sorted_f16 + o * width, pair.gate_up, rows.gate_up + o * 2 * ffn, n, 2 * ffn, width, 0, 0.0f);
    prefill::swiglu_interleaved(rows.gate_up + o * 2 * ffn, rows.swiglu + o * ffn, n, stream);
    gemm.f16(rows.swiglu + o * ffn, pair.down, rows.outputs + o * width, n, width, ffn, 0, 0.0f);
  }
  // Recorded behind the products, and also when the expert has no rows, so that the side stream
  // may refill this pair for expert i + 8.
  if (side) (void)cudaEventRecord(side->consumed[p], stream);
  return true;
}

// The form for experts in the chunk's expert ring. With a slot, the expansion waits for the slot's
// ready event and the slot is released behind the read; a slot of -1 or a null ring means a blob
// that needs neither.
bool dequant_expert(prefill::Gemm& gemm, const ExpertSplit& split, int64_t i, const uint8_t* blob, ExpertRows& rows,
                    int64_t width, int64_t ffn, ExpertRing* ring, int32_t slot, cudaStream_t stream) {
  const bool slotted = ring && slot >= 0;
  return dequant_expert(gemm, split, i, blob, rows, width, ffn, [&](cudaStream_t on) {
    if (slotted) {
      (void)cudaEventRecord(ring->free[static_cast<size_t>(slot)], on);
      // A later user of the slot looks up its free event through `order`, as prefetch_experts
      // does, so the entry must name the event just recorded.
      ring->order[static_cast<size_t>(slot)] = slot;
    }
  }, slotted ? ring->ready[static_cast<size_t>(slot)] : nullptr, stream);
}

// Walks the layer's GPU experts and its stream entries side by side; both must be in ascending
// expert order. With GPU experts 2, 5, 9 and entries for 3 and 5, expert 2 is resident, entry 3 is
// released unused, 5 is streamed and 9 is resident. An expert goes to `held` if that is given,
// else to `product`, else through dequant_expert.
bool run_gpu_streamed(prefill::Gemm& gemm, const ExpertSplit& split, int32_t layer, ExpertStream& stream,
                      const std::function<const uint8_t*(int32_t)>& resident_blob, ExpertRows& rows, int64_t width,
                      int64_t ffn, cudaStream_t compute, int64_t* resident_uses, std::string& error,
                      const ExpertProduct& product, const HeldEntries* held) {
  // Experts are numbered from 0 in every layer, so a pair left over from the last layer could pass
  // for this layer's expert of the same number.
  for (DequantPair& p : rows.pairs) p.holds = -1;
  const int64_t end = stream.first(layer + 1);
  int64_t n = stream.first(layer);
  bool ok = true;
  // Pending entries stay unreleased: flush them before anything behind them is released.
  auto flush = [&] {
    if (held && held->pending()) held->flush();
  };
  for (size_t i = 0; i < split.gpu_experts.size() && ok; ++i) {
    const int32_t x = split.gpu_experts[i];
    // Entries for experts that are not in the GPU list are let go unread, or they would keep ring
    // slots from the copy thread.
    while (n < end && stream.entries()[static_cast<size_t>(n)].expert < x) {
      flush();
      stream.release(n++, compute);
    }
    if (n < end && stream.entries()[static_cast<size_t>(n)].expert == x) {
      if (held) {
        // The copy thread stays a ring ahead of the releases: an entry that far ahead waits for
        // the pending ones to be let go.
        if (n >= stream.consumed() + stream.ring_slots()) flush();
        stream.wait_issued(n);
        // A held entry is not released here; that is left to the holder's flush, once its reads
        // are queued.
        held->add(static_cast<int64_t>(i), stream.slot(n), n);
        ++n;
        continue;
      }
      // The host first waits until the copy has been issued. A stream wait binds to the event's
      // latest record, so waiting earlier could catch the record of the slot's previous use.
      stream.wait_issued(n);
      (void)cudaStreamWaitEvent(compute, stream.ready_event(n), 0);
      // The entry's number is kept apart because `n` has moved on by the time the release callback
      // uses it.
      const int64_t entry = n++;
      if (product) {
        product(static_cast<int64_t>(i), stream.slot(entry), [&] { stream.release(entry, compute); });
      } else if (!dequant_expert(gemm, split, static_cast<int64_t>(i), stream.slot(entry), rows, width, ffn,
                                 [&](cudaStream_t on) { stream.release(entry, on); }, stream.ready_event(entry),
                                 compute)) {
        // dequant_expert fails before it calls the release callback, so the entry is released here
        // and its slot is not lost.
        stream.release(entry, compute);
        error = kNoSideStream;
        ok = false;
      }
      continue;
    }
    const uint8_t* blob = resident_blob ? resident_blob(x) : nullptr;
    // An expert that is in no entry and has no resident blob cannot run. The loop ends, but the
    // entries still open are released below.
    if (!blob) {
      error = "prefill: an expert is neither resident, streamed nor on the peer";
      ok = false;
      break;
    }
    if (resident_uses) ++*resident_uses;
    // Entry -1 tells the holder that no stream entry has to be released for this blob.
    if (held)
      held->add(static_cast<int64_t>(i), blob, -1);
    else if (product)
      product(static_cast<int64_t>(i), blob, std::function<void()>());
    else if (!dequant_expert(gemm, split, static_cast<int64_t>(i), blob, rows, width, ffn,
                             std::function<void(cudaStream_t)>(), nullptr, compute)) {
      error = kNoSideStream;
      ok = false;
    }
  }
  // Runs on failure too: the held entries are let go first, then the layer's remaining ones, so
  // the copy thread can move on to the next layer.
  flush();
  while (n < end) stream.release(n++, compute);
  return ok;
}

int64_t q2_pair_bytes(int64_t width, int64_t ffn) { return prefill::mmq::gate_up_bytes(42, 42, ffn, width); }
int64_t q2_down_bytes(int64_t width, int64_t ffn) { return prefill::mmq::matrix_bytes(42, width, ffn); }

// The planar layout is set up by its two part sizes alone; the remaining fields keep their
// defaults.
MmqLayer planar_mmq_layer(int64_t width, int64_t ffn) {
  MmqLayer m;
  m.pair_bytes = q2_pair_bytes(width, ffn);
  m.down_bytes = q2_down_bytes(width, ffn);
  return m;
}

// Describes a native layout for the quantised products, or declines it. `out` is written on
// success only, so after a false it keeps its former value.
bool layout_mmq_layer(const kernels::cpu::ActivationFormat& row, int64_t width, int64_t ffn, MmqLayer& out) {
  MmqLayer m;
  m.planar = false;
  m.gate_type = row.gate_type;
  m.up_type = row.up_type < 0 ? row.gate_type : row.up_type;
  m.down_type = row.down_type;
  const bool one = m.gate_type == m.up_type;
  // With one type for gate and up, both run as a single product of 2 x ffn outputs and need a tile
  // of that height; with two types each part needs one of ffn.
  if (!prefill::mmq::has_tile(m.gate_type, one ? 2 * ffn : ffn) || !prefill::mmq::has_tile(m.up_type, ffn) ||
      !prefill::mmq::has_tile(m.down_type, width))
    return false;
  // Both products read the same quantised activation rows, so the two types must agree on how
  // those rows are laid out.
  if (prefill::mmq::ds_layout_for_type(m.gate_type) != prefill::mmq::ds_layout_for_type(m.up_type)) return false;
  m.gate_bytes = prefill::mmq::matrix_bytes(m.gate_type, ffn, width);
  m.up_bytes = prefill::mmq::matrix_bytes(m.up_type, ffn, width);
  m.down_bytes = prefill::mmq::matrix_bytes(m.down_type, width, ffn);
  // The parts must be the plain block rows the products read: no padded rows, and no scale tail
  // but the 16-byte record of NVFP4 parts (its three factors scale the SwiGLU's inputs and result).
  const bool record = row.tail_bytes == 16 && m.gate_type == kNvfp4 && m.up_type == kNvfp4 && m.down_type == kNvfp4;
  // The parts must come in the order gate, up, down without overlap; gaps are allowed. The tail is
  // compared with the blob size first so that the subtraction in the last test cannot wrap. For a
  // 1000-byte blob with a 16-byte record, the down rows must end by byte 984.
  if ((row.tail_bytes != 0 && !record) || row.tail_bytes > row.blob_bytes || m.gate_bytes <= 0 || m.up_bytes <= 0 ||
      m.down_bytes <= 0 || row.gate_row_bytes * static_cast<uint64_t>(ffn) != static_cast<uint64_t>(m.gate_bytes) ||
      row.up_row_bytes * static_cast<uint64_t>(ffn) != static_cast<uint64_t>(m.up_bytes) ||
      row.down_row_bytes * static_cast<uint64_t>(width) != static_cast<uint64_t>(m.down_bytes) ||
      row.up_offset < static_cast<uint64_t>(m.gate_bytes) ||
      row.down_offset < row.up_offset + static_cast<uint64_t>(m.up_bytes) ||
      row.down_offset + static_cast<uint64_t>(m.down_bytes) > row.blob_bytes - row.tail_bytes)
    return false;
  m.up_offset = static_cast<int64_t>(row.up_offset);
  m.down_offset = static_cast<int64_t>(row.down_offset);
  // -1 marks a layer without scale records; the gather, the SwiGLU factors and the peer layer all
  // test for it.
  m.scale_offset = record ? static_cast<int64_t>(row.blob_bytes - row.tail_bytes) : -1;
  m.pair_bytes = prefill::mmq::gate_up_bytes(m.gate_type, m.up_type, ffn, width);
  // The products' SwiGLU is the plain one.
  if (row.activation.limit > 0.0f || row.activation.gate_softcap > 0.0f || row.activation.gelu != 0) return false;
  out = m;
  return true;
}

namespace {

// A blob's scale record and its place c in the scale area (both null for a layer without one).
const uint8_t* scale_source(const MmqLayer& layer, const uint8_t* blob) {
  return layer.scale_offset >= 0 ? blob + layer.scale_offset : nullptr;
}
// Each place takes 16 bytes, so the record of place 3 starts at byte 48.
uint8_t* scale_place(const MmqLayer& layer, ExpertRows& rows, int64_t c) {
  return layer.scale_offset >= 0 && rows.scale_area ? rows.scale_area + 16 * c : nullptr;
}

// Releases a batch's pending slots with one event: the stream's entries up to the last pending
// one, or the ring slots themselves.
void release_pending_slots(ExpertStream* entries, ExpertRing* ring, const int32_t* slots, int32_t& pending,
                           int64_t& last_entry, cudaStream_t stream) {
  // Clearing the count afterwards makes a second call harmless: a slot is released once per use.
  if (pending == 0) return;
  if (entries)
    entries->release(last_entry, stream);
  else if (ring)
    ring->release(slots, pending, stream);
  pending = 0;
  last_entry = -1;
}

// The batch of GPU experts first .. last (at most 16, in places 0 .. last - first of the gather
// areas, or of the pointer tables when `tables` is set): the gate/up product over the sorted q8_1
// rows between the batch's offsets, the SwiGLU, its q8_1 rows and the down product into the
// batch's sorted positions of the outputs.
void run_batch(const ExpertSplit& split, const std::vector<int32_t>& table, const int32_t* table_dev, int64_t first,
               int64_t last, ExpertRows& rows, const MmqLayer& layer, int64_t width, int64_t ffn, bool tables,
               cudaStream_t stream) {
  const int64_t g = static_cast<int64_t>(split.gpu_experts.size());
  const int64_t pair = layer.pair_bytes, down = layer.down_bytes;
  const int64_t n = last - first + 1;
  // The table holds running row offsets, so e and f bound the batch's sorted rows, and f - e is
  // their number.
  const int32_t e = table[static_cast<size_t>(first)], f = table[static_cast<size_t>(last + 1)];
  // The largest row count of one expert in the batch, which the products take as their column
  // maximum.
  int64_t most = 0;
  for (int64_t j = first; j <= last; ++j)
    most = std::max<int64_t>(most, split.counts[static_cast<size_t>(split.gpu_experts[static_cast<size_t>(j)])]);
  // The tile loads read past the last part of a gather area; blobs read in place need no padding.
  if (!tables) {
    (void)cudaMemsetAsync(rows.gate_up_area + n * pair, 0, 4096, stream);
    (void)cudaMemsetAsync(rows.down_area + n * down, 0, 4096, stream);
  }
  // A batch whose experts received no rows queues no product.
  if (most == 0 || f <= e) return;
  const void* const* pointers = reinterpret_cast<const void* const*>(rows.gate_up_area);
  // The device table starts with g + 1 chunk-wide offsets, followed by 17 batch-relative ones per
  // batch of 16. With g = 40, the batch starting at expert 32 finds its own at 41 + 17 * 2 = 75.
  const int32_t* relative = table_dev + g + 1 + 17 * (first / 16);
  const int64_t P = static_cast<int64_t>(split.position_row.size());
  prefill::mmq::MmqProduct up;
  up.x = rows.gate_up_area;
  up.x_ptrs = tables ? pointers : nullptr;
  up.type = layer.gate_type;
  up.rows = 2 * ffn;
  up.k = width;
  up.expert_stride = pair;
  up.experts = static_cast<int32_t>(n);
  up.y = rows.sorted_q8;
  // The gate/up product reads and writes chunk-wide buffers, so its bounds are the chunk-wide
  // offsets.
  up.bounds = table_dev + first;
  up.ids_dst = rows.row_map;
  up.columns = P;
  up.max_columns = most;
  up.dst = rows.gate_up;
  up.dst_stride = 2 * ffn;
  // Gathering puts the up rows right behind the gate rows. Blobs read in place keep their own gap,
  // which a single product over both parts cannot step over.
  const bool apart = tables && layer.up_offset != layer.gate_bytes;
  if (layer.planar || (layer.gate_type == layer.up_type && !apart)) {
    prefill::mmq::mul_mat_q(*rows.mmq, up, stream);
  } else {
    // Two block types, or up rows that do not follow the gate rows in the blob: the gate rows and
    // the up rows are two products of F outputs each, the up product's written F columns on.
    up.rows = ffn;
    prefill::mmq::mul_mat_q(*rows.mmq, up, stream);
    up.x = rows.gate_up_area + layer.gate_bytes;
    // The pointer table has three runs of 16: gate rows from entry 0, up rows from 16 and down
    // rows from 32.
    up.x_ptrs = tables ? pointers + 16 : nullptr;
    up.type = layer.up_type;
    // The destination stride stays 2 x ffn, so every result row has its gate half first and its up
    // half behind it, as in the single product.
    up.dst = rows.gate_up + ffn;
    prefill::mmq::mul_mat_q(*rows.mmq, up, stream);
  }
  // Planar blobs interleave gate and up rows; layout blobs hold the gate rows, then the up rows.
  // A layer with scale records: place c's record scales the rows of the batch's expert c.
  const float* factors = layer.scale_offset >= 0 ? reinterpret_cast<const float*>(rows.scale_area) : nullptr;
  prefill::mmq::swiglu(rows.gate_up + static_cast<int64_t>(e) * 2 * ffn, rows.swiglu_f32 + static_cast<int64_t>(e) * ffn,
                       f - e, ffn, layer.planar, stream, factors, relative, static_cast<int32_t>(n));
  // The quantised SwiGLU rows start at the front of their buffer in every batch and overwrite the
  // last batch's. The shared stream keeps the order, so that batch's down product has read them by
  // then.
  prefill::mmq::quantize(rows.swiglu_f32 + static_cast<int64_t>(e) * ffn, nullptr, rows.swiglu_q8, layer.down_type, ffn,
                         ffn, f - e, stream);
  prefill::mmq::MmqProduct dn;
  dn.x = rows.down_area;
  dn.x_ptrs = tables ? pointers + 32 : nullptr;
  dn.type = layer.down_type;
  dn.rows = width;
  dn.k = ffn;
  dn.expert_stride = down;
  dn.experts = static_cast<int32_t>(n);
  dn.y = rows.swiglu_q8;
  // The input holds this batch's rows alone, so the bounds count from 0; the destination below is
  // moved to row e to make up for it.
  dn.bounds = relative;
  dn.ids_dst = rows.row_map;
  dn.columns = f - e;
  dn.max_columns = most;
  dn.dst = rows.outputs + static_cast<int64_t>(e) * width;
  dn.dst_stride = width;
  prefill::mmq::mul_mat_q(*rows.mmq, dn, stream);
}

void release_pending(MmqBatch& batch, cudaStream_t stream) {
  release_pending_slots(batch.stream, batch.ring, batch.slots, batch.pending, batch.last_entry, stream);
}

}  // namespace

// Copies expert i's blob into place i % 16 of the gather areas and runs the batch when the places
// are full or the list ends. Calls must cover every expert in ascending order. With 20 GPU
// experts, call 15 runs experts 0 to 15 and call 19 runs 16 to 19.
void mmq_expert(const ExpertSplit& split, const std::vector<int32_t>& table, const int32_t* table_dev, int64_t i,
                const uint8_t* blob, ExpertRows& rows, const MmqLayer& layer, int64_t width, int64_t ffn,
                const std::function<void()>& blob_read, cudaStream_t stream) {
  const int64_t g = static_cast<int64_t>(split.gpu_experts.size());
  const int64_t pair = layer.pair_bytes, down = layer.down_bytes;
  const int64_t c = i % 16;
  if (layer.planar)
    prefill::mmq::gather_q2(blob, rows.gate_up_area + c * pair, rows.down_area + c * down, width, ffn, stream);
  else
    prefill::mmq::gather_native(blob, blob + layer.up_offset, layer.gate_bytes, blob + layer.down_offset, down,
                                rows.gate_up_area + c * pair, rows.down_area + c * down, stream,
                                scale_source(layer, blob), scale_place(layer, rows, c), layer.up_bytes);
  // The products read the gathered copy, so the blob's slot can go as soon as the gather is
  // queued.
  if (blob_read) blob_read();
  if (c != 15 && i != g - 1) return;
  run_batch(split, table, table_dev, i - c, i, rows, layer, width, ffn, false, stream);
}

// Picks how a layer's blobs reach the products. Streamed layers gather a batch at a time, so their
// slots come free before the products run; others are read in place through pointers unless a row
// type needs padding, which the blob lacks and a gather adds.
MmqRead mmq_read_for(const MmqLayer& layer, bool streams, int64_t width, int64_t ffn) {
  if (layer.planar) return MmqRead::gather;
  if (streams) return MmqRead::batched;
  const bool unpadded = prefill::mmq::row_pad_bytes(layer.gate_type, width) == 0 &&
                        prefill::mmq::row_pad_bytes(layer.up_type, width) == 0 &&
                        prefill::mmq::row_pad_bytes(layer.down_type, ffn) == 0;
  return unpadded ? MmqRead::pointers : MmqRead::gather;
}

// Pending slots are forgotten here, not released, so the previous layer's batch must have run to
// its end first.
void MmqBatch::reset(MmqRead how, ExpertRing* r, ExpertStream* s) {
  read = how;
  ring = r;
  stream = s;
  group = prefill::mmq::ExpertGroup{};
  count = gathered = pending = 0;
  last_entry = -1;
}

// Gathers the experts added since the last call and releases their slots. It may run in mid-batch
// to free slots early: after a call with five experts, the next one gathers from place 5 on, and
// the products still wait for the full batch.
void mmq_gather_batch(const MmqLayer& layer, ExpertRows& rows, MmqBatch& batch, cudaStream_t stream) {
  if (batch.gathered < batch.count) {
    // The copy stream fills the slots in order: the last pending slot's ready event covers the batch.
    if (batch.pending > 0) {
      cudaEvent_t ready = batch.stream ? batch.stream->ready_event(batch.last_entry)
                          : batch.ring  ? batch.ring->ready[static_cast<size_t>(batch.slots[batch.pending - 1])]
                                        : nullptr;
      if (ready) (void)cudaStreamWaitEvent(stream, ready, 0);
    }
    // The range is set on a copy, so the batch's own group goes on collecting blobs.
    prefill::mmq::ExpertGroup group = batch.group;
    group.begin = batch.gathered;
    group.end = batch.count;
    const int64_t pair = layer.pair_bytes, down = layer.down_bytes;
    const bool scaled = layer.scale_offset >= 0;
    // Where the grouped gather declines, the same places are filled one blob at a time.
    if (!prefill::mmq::gather_native_group(group, layer.up_offset, layer.gate_bytes, layer.down_offset, down,
                                           rows.gate_up_area, pair, rows.down_area, down, stream,
                                           scaled ? layer.scale_offset : 0, scaled ? rows.scale_area : nullptr,
                                           layer.up_bytes)) {
      for (int32_t c = group.begin; c < group.end; ++c) {
        const uint8_t* blob = group.blobs[c];
        prefill::mmq::gather_native(blob, blob + layer.up_offset, layer.gate_bytes, blob + layer.down_offset, down,
                                    rows.gate_up_area + c * pair, rows.down_area + c * down, stream,
                                    scale_source(layer, blob), scale_place(layer, rows, c), layer.up_bytes);
      }
    }
    batch.gathered = batch.count;
  }
  release_pending(batch, stream);
}

// Collects expert i, and on the sixteenth or last one gathers or points at the blobs and runs the
// products. As in mmq_expert, the calls must come in ascending order without gaps, since place i %
// 16 also sets the count. A negative slot marks a blob that needs no release.
void mmq_batch_expert(const ExpertSplit& split, const std::vector<int32_t>& table, const int32_t* table_dev, int64_t i,
                      const uint8_t* blob, int32_t slot, int64_t entry, ExpertRows& rows, const MmqLayer& layer,
                      MmqBatch& batch, int64_t width, int64_t ffn, cudaStream_t stream) {
  const int64_t g = static_cast<int64_t>(split.gpu_experts.size());
  const int32_t c = static_cast<int32_t>(i % 16);
  batch.group.blobs[c] = blob;
  batch.count = c + 1;
  if (slot >= 0) {
    batch.slots[batch.pending++] = slot;
    batch.last_entry = entry;
  }
  if (c != 15 && i != g - 1) return;
  const bool tables = batch.read == MmqRead::pointers;
  if (tables) {
    prefill::mmq::ExpertGroup group = batch.group;
    group.begin = 0;
    group.end = batch.count;
    const bool scaled = layer.scale_offset >= 0;
    // In this mode the gate/up gather area holds the pointer table instead of weights; run_batch
    // reads it back from there.
    prefill::mmq::point_group(group, static_cast<uint64_t>(layer.up_offset), static_cast<uint64_t>(layer.down_offset),
                              reinterpret_cast<const void**>(rows.gate_up_area), stream,
                              scaled ? static_cast<uint64_t>(layer.scale_offset) : 0,
                              scaled ? rows.scale_area : nullptr);
  } else {
    mmq_gather_batch(layer, rows, batch, stream);
  }
  run_batch(split, table, table_dev, i - c, i, rows, layer, width, ffn, tables, stream);
  // The products read the slots in place: they are released behind them.
  if (tables) release_pending(batch, stream);
  batch.group = prefill::mmq::ExpertGroup{};
  batch.count = batch.gathered = 0;
}

void mmq_expert(const ExpertSplit& split, const std::vector<int32_t>& table, const int32_t* table_dev, int64_t i,
                const uint8_t* blob, ExpertRows& rows, int64_t width, int64_t ffn,
                const std::function<void()>& blob_read, cudaStream_t stream) {
  mmq_expert(split, table, table_dev, i, blob, rows, planar_mmq_layer(width, ffn), width, ffn, blob_read, stream);
}

// Tells whether a layer can take the grouped NVFP4 products: all three parts of that type, enough
// tokens, both widths multiples of 64 and the parts packed without gaps.
bool fp4_group_layer(const kernels::cpu::ActivationFormat& row, int64_t width, int64_t ffn, int64_t tokens,
                     int64_t min_tokens) {
  const int32_t up_type = row.up_type >= 0 ? row.up_type : row.gate_type;
  if (row.gate_type != kNvfp4 || up_type != kNvfp4 || row.down_type != kNvfp4 || row.tail_bytes < 16) return false;
  if (tokens < min_tokens || width % 64 != 0 || ffn % 64 != 0) return false;
  if (!prefill::fp4::takes_token_columns(width, false) || !prefill::fp4::takes_grouped_columns(ffn, false)) return false;
  // Gate rows, up rows and down rows of 36-byte blocks back to back, then the scale tail.
  const uint64_t gate = static_cast<uint64_t>(ffn * width / 64 * 36), down = static_cast<uint64_t>(width * ffn / 64 * 36);
  if (row.up_offset != gate || row.down_offset != 2 * gate || row.down_offset + down + 16 > row.blob_bytes ||
      row.blob_bytes - row.tail_bytes < row.down_offset + down)
    return false;
  return row.activation.limit <= 0.0f && row.activation.gate_softcap <= 0.0f && row.activation.gelu == 0;
}

// Sizes the buffers of the grouped products for a chunk. The floors of 1 keep the sizes usable for
// an empty chunk.
Fp4Sizes fp4_sizes(int64_t tokens, int64_t picks, int64_t width, int64_t ffn) {
  Fp4Sizes z;
  const int64_t t = std::max<int64_t>(tokens, 1);
  // One row per token and pick: 512 tokens with 8 picks give a budget of 4096 rows.
  z.budget = t * std::max<int64_t>(picks, 1);
  z.tokens = prefill::fp4::quantized_bytes(static_cast<uint64_t>(t), width);
  z.token_scales = 4 * static_cast<uint64_t>(t);
  z.mid_q = static_cast<uint64_t>(prefill::fp4::token_tile_bytes(z.budget, ffn, 16));
  z.mid_scales = 4 * static_cast<uint64_t>(prefill::fp4::padded_rows(z.budget, 16));
  // A batch of 16 experts has 17 offsets of 4 bytes.
  z.offsets = 4 * 17;
  return z;
}

void Fp4Batch::reset(ExpertRing* r, ExpertStream* s) {
  ring = r;
  stream = s;
  first = 0;
  count = pending = runs = 0;
  last_entry = -1;
}

// Runs the collected experts as one group and then releases their slots. The weights are read in
// place, so the release has to come after the products are queued. With an empty batch no product
// is queued.
void fp4_flush(const std::vector<int32_t>& table, const int32_t* table_dev, ExpertRows& rows, const Fp4Layer& layer,
               Fp4Batch& batch, cudaStream_t stream) {
  if (batch.count > 0) {
    // The copy stream fills the slots in order: the last pending slot's ready event covers the batch.
    if (batch.pending > 0) {
      cudaEvent_t ready = batch.stream ? batch.stream->ready_event(batch.last_entry)
                          : batch.ring  ? batch.ring->ready[static_cast<size_t>(batch.slots[batch.pending - 1])]
                                        : nullptr;
      if (ready) (void)cudaStreamWaitEvent(stream, ready, 0);
    }
    const kernels::cpu::ActivationFormat& row = *layer.row;
    prefill::fp4::Group g;
    g.experts = batch.count;
    for (int32_t c = 0; c < batch.count; ++c) g.weights[c] = batch.blobs[c];
    // The host and device tables are entered at the same expert, so both describe the same rows.
    g.host_offsets = table.data() + batch.first;
    g.row_offsets = table_dev + batch.first;
    g.token_rows = layer.position_row;
    g.a = rows.fp4.tokens;
    g.a_row_scales = rows.fp4.token_scales;
    g.a_rows = layer.tokens;
    g.down_offset = static_cast<int64_t>(row.down_offset);
    g.tail_offset = static_cast<int64_t>(row.blob_bytes - row.tail_bytes);
    g.mid = rows.swiglu_f32;
    g.out = rows.outputs;
    g.mid_q = rows.fp4.mid_q;
    g.mid_scales = rows.fp4.mid_scales;
    g.padded_offsets = rows.fp4.padded;
    g.rebased_offsets = rows.fp4.rebased;
    // The names shift here: the group's `hidden` is the model width, and its `width` is the
    // experts' inner width.
    g.hidden = static_cast<int32_t>(layer.width);
    g.width = static_cast<int32_t>(layer.ffn);
    batch.runs += prefill::fp4::count_batches(g, rows.fp4.budget, stream);
  }
  release_pending_slots(batch.stream, batch.ring, batch.slots, batch.pending, batch.last_entry, stream);
  batch.count = 0;
}

// Adds expert i and flushes at every sixteenth expert and at the last. A batch may begin between
// those marks after an early flush: if one came after expert 4, the next batch starts at 5 and
// ends at 15, so it never exceeds 16.
void fp4_expert(const ExpertSplit& split, const std::vector<int32_t>& table, const int32_t* table_dev, int64_t i,
                const uint8_t* blob, int32_t slot, int64_t entry, ExpertRows& rows, const Fp4Layer& layer,
                Fp4Batch& batch, cudaStream_t stream) {
  const int64_t g = static_cast<int64_t>(split.gpu_experts.size());
  if (batch.count == 0) batch.first = i;
  batch.blobs[batch.count++] = reinterpret_cast<int64_t>(blob);
  if (slot >= 0) {
    batch.slots[batch.pending++] = slot;
    batch.last_entry = entry;
  }
  if (i % 16 == 15 || i == g - 1) fp4_flush(table, table_dev, rows, layer, batch, stream);
}

// Runs the GPU experts from blobs that need no ring slot; blobs[i] must belong to
// split.gpu_experts[i]. The pairs are emptied first, as in run_gpu_streamed.
bool run_gpu_dequant(prefill::Gemm& gemm, const ExpertSplit& split, const std::vector<const uint8_t*>& blobs,
                     ExpertRows& rows, int64_t width, int64_t ffn, cudaStream_t stream) {
  for (DequantPair& p : rows.pairs) p.holds = -1;
  for (size_t i = 0; i < split.gpu_experts.size(); ++i)
    if (!dequant_expert(gemm, split, static_cast<int64_t>(i), blobs[i], rows, width, ffn, nullptr, -1, stream))
      return false;
  return true;
}

namespace {

constexpr int32_t kQ2_0 = 42;

// Leaves room for 16 gate/up pairs and 4096 bytes of zero padding, then rounds up to 256. For a
// pair of 1000 bytes, 16000 + 4351 = 20351 rounds down to 20224, which still lies past the 20096
// bytes needed.
uint64_t q2_down_offset(int64_t width, int64_t ffn) {
  const uint64_t pair = static_cast<uint64_t>(prefill::mmq::gate_up_bytes(kQ2_0, kQ2_0, ffn, width));
  return (16 * pair + 4351) / 256 * 256;
}

}  // namespace

// Describes a planar layer to the peer share: the sizes, and two callbacks that pack the blobs
// into a staging buffer and run the interleaved SwiGLU.
prefill::PeerShare::Layer q2_peer_layer(int64_t width, int64_t ffn) {
  prefill::PeerShare::Layer layer;
  layer.gate_type = kQ2_0;
  layer.down_type = kQ2_0;
  layer.up_type = -1;
  layer.gate_bytes = static_cast<uint64_t>(prefill::mmq::matrix_bytes(kQ2_0, ffn, width));
  layer.pair_bytes = static_cast<uint64_t>(prefill::mmq::gate_up_bytes(kQ2_0, kQ2_0, ffn, width));
  layer.down_offset = q2_down_offset(width, ffn);
  layer.down_bytes = static_cast<uint64_t>(prefill::mmq::matrix_bytes(kQ2_0, width, ffn));
  // The callbacks outlive this function, so they capture these numbers by value.
  const uint64_t pair = layer.pair_bytes, down = layer.down_bytes, down_offset = layer.down_offset;
  layer.gather = [pair, down, down_offset, width, ffn](const prefill::PeerShare::Blobs& blobs, uint8_t* staging,
                                                       void* stream) {
    auto s = static_cast<cudaStream_t>(stream);
    for (size_t i = 0; i < blobs.size(); ++i)
      prefill::mmq::gather_q2(blobs[i].first, staging + i * pair, staging + down_offset + i * down, width, ffn, s);
    (void)cudaMemsetAsync(staging + blobs.size() * pair, 0, 4096, s);
    (void)cudaMemsetAsync(staging + down_offset + blobs.size() * down, 0, 4096, s);
  };
  const int64_t f = ffn;
  layer.swiglu = [f](const float* in, float* out, const prefill::PeerShare::Launch& l, void* stream) {
    prefill::mmq::swiglu(in, out, l.row_count, f, true, static_cast<cudaStream_t>(stream), nullptr, l.offsets,
                         l.experts);
  };
  return layer;
}

// The same for a native layout. An up type equal to the gate type is passed as -1, meaning one
// type for both.
prefill::PeerShare::Layer layout_peer_layer(const MmqLayer& m, int64_t ffn, int64_t largest_pair_bytes,
                                            int64_t largest_down_bytes) {
  prefill::PeerShare::Layer layer;
  layer.gate_type = m.gate_type;
  layer.down_type = m.down_type;
  layer.up_type = m.up_type == m.gate_type ? -1 : m.up_type;
  layer.gate_bytes = static_cast<uint64_t>(m.gate_bytes);
  layer.pair_bytes = static_cast<uint64_t>(m.pair_bytes);
  // Sized by the largest pair, so layers given the same maxima whose own pairs do not exceed them
  // put their down rows at the same offset.
  layer.down_offset = (16 * static_cast<uint64_t>(std::max(largest_pair_bytes, m.pair_bytes)) + 4351) / 256 * 256;
  layer.down_bytes = static_cast<uint64_t>(m.down_bytes);
  // `m` is the caller's reference; the gather callback needs a copy of its own.
  const MmqLayer x = m;
  const uint64_t down_offset = layer.down_offset;
  // The scale records' area of a staging buffer (a layer with them only).
  const int64_t scales = m.scale_offset >= 0
                             ? static_cast<int64_t>(down_offset) + 16 * std::max(largest_down_bytes, m.down_bytes) + 4096
                             : -1;
  layer.gather = [x, down_offset, scales](const prefill::PeerShare::Blobs& blobs, uint8_t* staging, void* stream) {
    auto s = static_cast<cudaStream_t>(stream);
    const uint64_t pair = static_cast<uint64_t>(x.pair_bytes), down = static_cast<uint64_t>(x.down_bytes);
    for (size_t i = 0; i < blobs.size(); ++i) {
      const uint8_t* blob = blobs[i].first;
      prefill::mmq::gather_native(blob, blob + x.up_offset, x.gate_bytes, blob + x.down_offset, x.down_bytes,
                                  staging + i * pair, staging + down_offset + i * down, s,
                                  scales >= 0 ? blob + x.scale_offset : nullptr,
                                  scales >= 0 ? staging + scales + 16 * i : nullptr, x.up_bytes);
    }
    (void)cudaMemsetAsync(staging + blobs.size() * pair, 0, 4096, s);
    (void)cudaMemsetAsync(staging + down_offset + blobs.size() * down, 0, 4096, s);
  };
  const int64_t f = ffn;
  layer.swiglu = [f, scales](const float* in, float* out, const prefill::PeerShare::Launch& l, void* stream) {
    // A launch may start inside its group, so its factors start at its first expert's record:
    // expert 5's is 80 bytes in.
    const float* factors =
        scales >= 0 ? reinterpret_cast<const float*>(l.weights + scales + 16 * static_cast<int64_t>(l.first)) : nullptr;
    prefill::mmq::swiglu(in, out, l.row_count, f, false, static_cast<cudaStream_t>(stream), factors, l.offsets,
                         l.experts);
  };
  return layer;
}

// The down offset already covers the pairs and their padding; 16 down parts, their 4096 bytes of
// padding and 256 spare bytes follow.
uint64_t q2_peer_staging_bytes(int64_t width, int64_t ffn) {
  return q2_down_offset(width, ffn) + 16 * static_cast<uint64_t>(prefill::mmq::matrix_bytes(kQ2_0, width, ffn)) +
         4096 + 256;
}

// Lists the peer's experts with their rows and marks where a new group starts. The row pointers
// lead into split.position_row, so the split must stay alive and unchanged while the list is in
// use.
std::vector<prefill::PeerShare::Expert> peer_expert_list(const ExpertSplit& split,
                                                         const std::function<const uint8_t*(int32_t)>& peer_blob,
                                                         int64_t launch_rows) {
  std::vector<prefill::PeerShare::Expert> list;
  int64_t group_rows = 0, in_group = 0;
  for (size_t i = 0; i < split.peer_experts.size(); ++i) {
    const int32_t e = split.peer_experts[i];
    prefill::PeerShare::Expert x;
    x.blob = peer_blob ? peer_blob(e) : nullptr;
    x.on_device = true;
    x.rows = split.position_row.data() + split.offsets[static_cast<size_t>(e)];
    x.count = split.counts[static_cast<size_t>(e)];
    // A group closes at 16 experts or before it would pass launch_rows. With a limit of 100 and
    // counts of 60, 30 and 20, the first two share a group of 90 rows and the third opens another.
    // An expert above the limit by itself gets its own group.
    x.new_group = i == 0 || in_group == 16 || group_rows + x.count > launch_rows;
    if (x.new_group) {
      group_rows = 0;
      in_group = 0;
    }
    group_rows += x.count;
    ++in_group;
    list.push_back(x);
  }
  return list;
}

// The peer's rows come after the GPU experts' rows in the sorted order, so its results start at
// row gpu_rows of the outputs. An empty list succeeds without a run.
bool peer_experts(prefill::PeerShare& share, const prefill::PeerShare::Layer& layer, const ExpertSplit& split,
                  const std::vector<prefill::PeerShare::Expert>& experts, const float* input_f32, int32_t tokens,
                  float* outputs, int64_t width, cudaStream_t stream, std::string& error) {
  if (experts.empty()) return true;
  return share.run(layer, input_f32, tokens, experts, outputs + split.gpu_rows * width, stream, error);
}

}  // namespace trevik::models::qwen4exp
