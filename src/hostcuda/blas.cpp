// The cuBLAS and cuBLASLt subsets: argument checks as the libraries document them, and one
// product routine that forms every output element in a fixed order on the caller's stream.
// Products and sorts spread over the library workers; every output element is still summed in
// the same order, so the bits never depend on how many workers run or how the work is split.
#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define HOSTCUDA_WIDE_PRODUCTS 1
#endif

#include "cublasLt.h"
#include "hostcuda/fp_bits.h"
#include "hostcuda/state.h"

struct cublasContext {
  cudaStream_t stream = nullptr;
  void* workspace = nullptr;
  size_t workspace_bytes = 0;
  cublasMath_t math = CUBLAS_DEFAULT_MATH;
};

struct cublasLtContext {};

struct cublasLtMatmulDescOpaque_st {
  cublasComputeType_t compute = CUBLAS_COMPUTE_32F;
  cudaDataType_t scale = CUDA_R_32F;
  int32_t pointer_mode = CUBLASLT_POINTER_MODE_HOST;
  int32_t transa = CUBLAS_OP_N, transb = CUBLAS_OP_N, transc = CUBLAS_OP_N;
  uint32_t epilogue = CUBLASLT_EPILOGUE_DEFAULT;
};

struct cublasLtMatrixLayoutOpaque_st {
  uint32_t type = CUDA_R_32F;
  int32_t order = CUBLASLT_ORDER_COL;
  uint64_t rows = 0, cols = 0;
  int64_t ld = 0;
  int32_t batch = 1;
  int64_t batch_stride = 0;
};

struct cublasLtMatmulPreferenceOpaque_st {
  uint64_t max_workspace = 0;
};

namespace trevik::hostcuda {

// The cuBLASLt test hooks (testing.h): split-K-only heuristic answers and refused widths.
std::atomic<int> g_lt_split_k_only{0};
std::atomic<int64_t> g_lt_refused_width{-1};

void set_lt_split_k_only(int splits) {
  g_lt_split_k_only.store(splits);
}

void refuse_lt_width(int64_t width) {
  g_lt_refused_width.store(width);
}

// The cuBLAS call record and the failing calls (testing.h).
std::mutex g_blas_mutex;
bool g_blas_recording = false;
bool g_blas_skip_products = false;
std::vector<BlasCall> g_blas_calls;
struct BlasFault {
  std::string name;
  int countdown = 0;
  int status = 0;
};
std::vector<BlasFault> g_blas_faults;

void record_blas_calls(bool on, bool skip_products) {
  std::lock_guard<std::mutex> g(g_blas_mutex);
  g_blas_calls.clear();
  g_blas_recording = on;
  g_blas_skip_products = on && skip_products;
}

std::vector<BlasCall> blas_calls() {
  std::lock_guard<std::mutex> g(g_blas_mutex);
  return g_blas_calls;
}

void fail_blas_call(const char* name, int nth, int status) {
  std::lock_guard<std::mutex> g(g_blas_mutex);
  std::erase_if(g_blas_faults, [&](const BlasFault& f) { return f.name == name; });
  if (nth > 0) g_blas_faults.push_back(BlasFault{name, nth, status});
}

void reset_blas_hooks() {
  g_lt_split_k_only.store(0);
  g_lt_refused_width.store(-1);
  std::lock_guard<std::mutex> g(g_blas_mutex);
  g_blas_faults.clear();
}

namespace {

// The status a failing call of `name` answers now, or success when none is due.
cublasStatus_t due_blas_fault(const char* name) {
  std::lock_guard<std::mutex> g(g_blas_mutex);
  for (auto it = g_blas_faults.begin(); it != g_blas_faults.end(); ++it) {
    if (it->name != name || --it->countdown > 0) continue;
    const auto status = static_cast<cublasStatus_t>(it->status);
    g_blas_faults.erase(it);
    return status;
  }
  return CUBLAS_STATUS_SUCCESS;
}

// Keeps `call` when recording; true when a product that passed its checks is to be skipped.
bool keep_blas_call(const BlasCall& call) {
  std::lock_guard<std::mutex> g(g_blas_mutex);
  if (!g_blas_recording) return false;
  g_blas_calls.push_back(call);
  return g_blas_skip_products && call.status == CUBLAS_STATUS_SUCCESS;
}

}  // namespace

cudaError_t enqueue_host_work(cudaStream_t stream, std::function<void()> work) {
  Work w;
  w.type = cudaGraphNodeTypeKernel;
  w.run = std::move(work);
  return submit(stream, std::move(w));
}

namespace {
std::atomic<unsigned> g_library_workers{0};

unsigned library_workers() {
  unsigned n = g_library_workers.load();
  return n ? n : host_cores();
}

// Runs f(0) ... f(tasks - 1) on up to library_workers() threads, the caller among them.
void parallel_for(std::size_t tasks, const std::function<void(std::size_t)>& f) {
  const std::size_t workers = std::min<std::size_t>(tasks, library_workers());
  if (workers <= 1) {
    for (std::size_t i = 0; i < tasks; ++i) f(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto loop = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < tasks;) f(i);
  };
  std::latch done(static_cast<std::ptrdiff_t>(workers - 1));
  for (std::size_t w = 1; w < workers; ++w)
    pool_submit([&] {
      loop();
      done.count_down();
    });
  loop();
  done.wait();
}
}  // namespace

void set_library_workers(unsigned workers) { g_library_workers = workers; }

void sort_order(const std::uint64_t* digits, std::size_t n, std::size_t* order) {
  // Sorting (digit, index) pairs orders equal digits by their index: the stable order, whatever
  // the split. Chunks sort in parallel, then merge pairwise.
  struct Item {
    std::uint64_t digit;
    std::size_t index;
    bool operator<(const Item& o) const { return digit != o.digit ? digit < o.digit : index < o.index; }
  };
  std::vector<Item> items(n);
  for (std::size_t i = 0; i < n; ++i) items[i] = Item{digits[i], i};
  const std::size_t chunks = std::min<std::size_t>(library_workers(), std::max<std::size_t>(1, n / 4096));
  std::vector<std::size_t> bounds(chunks + 1);
  for (std::size_t c = 0; c <= chunks; ++c) bounds[c] = n * c / chunks;
  parallel_for(chunks, [&](std::size_t c) { std::sort(items.begin() + bounds[c], items.begin() + bounds[c + 1]); });
  for (std::size_t width = 1; width < chunks; width *= 2)
    parallel_for((chunks + 2 * width - 1) / (2 * width), [&](std::size_t t) {
      const std::size_t lo = 2 * width * t, mid = std::min(chunks, lo + width), hi = std::min(chunks, lo + 2 * width);
      if (mid < hi)
        std::inplace_merge(items.begin() + bounds[lo], items.begin() + bounds[mid], items.begin() + bounds[hi]);
    });
  for (std::size_t i = 0; i < n; ++i) order[i] = items[i].index;
}

namespace {

// One operand: its element type and how to find element (row, col) of batch b.
struct Operand {
  const unsigned char* base;
  cudaDataType_t type;
  bool transposed;       // the stored matrix is the transpose of the operand
  bool row_major;        // the stored matrix is row-major (cuBLASLt row order)
  long long ld, stride;  // in elements
};

float element(const Operand& o, long long r, long long c, int b) {
  if (o.transposed) std::swap(r, c);
  long long at = o.row_major ? r * o.ld + c : r + c * o.ld;
  at += static_cast<long long>(b) * o.stride;
  switch (o.type) {
    case CUDA_R_16F: {
      std::uint16_t h;
      std::memcpy(&h, o.base + 2 * at, 2);
      return half_to_float(h);
    }
    case CUDA_R_16BF: {
      std::uint16_t h;
      std::memcpy(&h, o.base + 2 * at, 2);
      return bf16_to_float(h);
    }
    default: {
      float f;
      std::memcpy(&f, o.base + 4 * at, 4);
      return f;
    }
  }
}

float tf32_round(float x) {
  std::uint32_t u = f32_bits(x);
  if ((u & 0x7f800000u) == 0x7f800000u) return x;
  return f32_from((u + 0x1000u) & 0xffffe000u);
}

// Stored elements at0 + q * step for q in [0, count), as element() reads them.
void widen_strided(const Operand& o, long long at0, long long step, long long count, bool tf32, float* out,
                   long long out_step) {
  const auto widen16 = [&](auto to_float) {
    for (long long q = 0; q < count; ++q) {
      std::uint16_t h;
      std::memcpy(&h, o.base + 2 * (at0 + q * step), 2);
      out[q * out_step] = to_float(h);
    }
  };
  switch (o.type) {
    case CUDA_R_16F:
      if (step == 1) {
        // A run of adjacent codes: converted eight at a time (the same bits as half_to_float),
        // through a small buffer when the floats go to strided places.
        const std::uint16_t* in = reinterpret_cast<const std::uint16_t*>(o.base) + at0;
        constexpr long long kRun = 256;
        float run[kRun];
        for (long long q0 = 0; q0 < count; q0 += kRun) {
          const int len = static_cast<int>(std::min(kRun, count - q0));
          if (out_step == 1) {
            widen_halves(in + q0, out + q0, len);
            continue;
          }
          widen_halves(in + q0, run, len);
          for (int q = 0; q < len; ++q) out[(q0 + q) * out_step] = run[q];
        }
        return;
      }
      widen16([](std::uint16_t h) { return half_to_float(h); });
      return;
    case CUDA_R_16BF:
      widen16([](std::uint16_t h) { return bf16_to_float(h); });
      return;
    default:
      for (long long q = 0; q < count; ++q) {
        float f;
        std::memcpy(&f, o.base + 4 * (at0 + q * step), 4);
        out[q * out_step] = tf32 ? tf32_round(f) : f;
      }
      return;
  }
}

struct Product {
  long long m, n, k;
  Operand a, b;
  Operand c;  // f32 input, read only when beta is not zero
  float* d;
  bool d_row_major;
  long long ldd, stride_d;
  int batches;
  float alpha, beta;
  const float* alpha_at = nullptr;  // device pointer mode: the scalars are read when the product runs
  const float* beta_at = nullptr;
  bool tf32;  // operands of f32 type are first rounded to tf32
};

// Every element: acc = sum of a(i,p) * b(p,j) for p ascending, each step rounded to f32; then
// d = alpha * acc, plus beta * c when beta is not zero. A is first widened to f32 rows; each
// task takes kPanel columns of B (widened, k-major) and runs the kPanel sums of a row side by
// side, one independent sum per lane.
constexpr long long kPanel = 16;
typedef float Four __attribute__((vector_size(16)));

// One row's panel sums in the portable vectors.
void panel_row(const float* arow, const float* bp, long long k, float (&acc)[kPanel]) {
  Four sums[kPanel / 4] = {};
  for (long long q = 0; q < k; ++q) {
    const float x = arow[q];
    Four y[kPanel / 4];
    std::memcpy(y, bp + q * kPanel, sizeof y);
    for (long long c = 0; c < kPanel / 4; ++c) sums[c] = sums[c] + x * y[c];
  }
  std::memcpy(acc, sums, sizeof acc);
}

#if defined(HOSTCUDA_WIDE_PRODUCTS)
// Four rows' panel sums in 256-bit vectors: eight sums that do not wait on each other, each lane
// with the operations of panel_row.
__attribute__((target("avx2"))) void panel_rows4(const float* arow, const float* bp, long long k,
                                                 float (&acc)[4][kPanel]) {
  static_assert(kPanel == 16, "two vectors of eight per row");
  __m256 s[4][2];
  for (auto& r : s) r[0] = r[1] = _mm256_setzero_ps();
  for (long long q = 0; q < k; ++q) {
    const __m256 y0 = _mm256_loadu_ps(bp + q * kPanel), y1 = _mm256_loadu_ps(bp + q * kPanel + 8);
    for (int r = 0; r < 4; ++r) {
      const __m256 x = _mm256_set1_ps(arow[r * k + q]);
      s[r][0] = _mm256_add_ps(s[r][0], _mm256_mul_ps(x, y0));
      s[r][1] = _mm256_add_ps(s[r][1], _mm256_mul_ps(x, y1));
    }
  }
  for (int r = 0; r < 4; ++r) {
    _mm256_storeu_ps(&acc[r][0], s[r][0]);
    _mm256_storeu_ps(&acc[r][8], s[r][1]);
  }
}
#endif

// Elements (r + q * dr, c + q * dc) of operand o for q in [0, count) in batch b, to
// out[q * out_step], as element() reads them (tf32: f32 elements rounded to tf32).
void widen_line(const Operand& o, long long r, long long c, long long dr, long long dc, long long count, int b,
                bool tf32, float* out, long long out_step) {
  if (o.transposed) {
    std::swap(r, c);
    std::swap(dr, dc);
  }
  const long long at0 = (o.row_major ? r * o.ld + c : r + c * o.ld) + static_cast<long long>(b) * o.stride;
  const long long step = o.row_major ? dr * o.ld + dc : dr + dc * o.ld;
  widen_strided(o, at0, step, count, tf32, out, out_step);
}

// The widened A of a product, kept for the next product when done: a fresh buffer of megabytes
// would be new pages each time (faulted in and cleared by the kernel, then unmapped again by
// free). The kept buffers hold at most kKeptFloats together (a buffer that would pass that is
// freed); nothing is read before the widening writes it.
constexpr std::size_t kKeptFloats = std::size_t{16} << 20;

class WideRows {
 public:
  explicit WideRows(std::size_t n) {
    {
      std::lock_guard<std::mutex> g(kept_mutex());
      auto& kept = kept_buffers();
      // The smallest kept buffer that holds n, or else the largest to replace.
      auto pick = kept.end();
      for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->size >= n) {
          if (pick == kept.end() || pick->size < n || it->size < pick->size) pick = it;
        } else if (pick == kept.end() || (pick->size < n && it->size > pick->size)) {
          pick = it;
        }
      }
      if (pick != kept.end()) {
        buf_ = std::move(*pick);
        kept.erase(pick);
      }
    }
    if (buf_.size < n) buf_ = Buffer{std::unique_ptr<float[]>(new float[n]), n};
  }
  ~WideRows() {
    std::lock_guard<std::mutex> g(kept_mutex());
    std::size_t kept = buf_.size;
    for (const Buffer& b : kept_buffers()) kept += b.size;
    if (kept <= kKeptFloats) kept_buffers().push_back(std::move(buf_));
  }
  WideRows(const WideRows&) = delete;
  WideRows& operator=(const WideRows&) = delete;
  float* data() { return buf_.data.get(); }

 private:
  struct Buffer {
    std::unique_ptr<float[]> data;
    std::size_t size = 0;
  };
  static std::mutex& kept_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
  }
  static std::vector<Buffer>& kept_buffers() {
    static std::vector<Buffer>* v = new std::vector<Buffer>;
    return *v;
  }
  Buffer buf_;
};

void store_element(const Product& p, long long i, long long j, int bt, float acc) {
  float r = p.alpha * acc;
  if (p.beta != 0.0f) r = r + p.beta * element(p.c, i, j, bt);
  const long long at = (p.d_row_major ? i * p.ldd + j : i + j * p.ldd) + bt * p.stride_d;
  p.d[at] = r;
}

#if defined(HOSTCUDA_WIDE_PRODUCTS)
// Products of at most kNarrow columns (a prompt's few tokens against a weight matrix) would fill
// few lanes of a panel: their lanes hold kBlockRows rows instead, each lane still summing its own
// element in ascending k with each step rounded, as panel_row does. A's rows are widened a block
// at a time, k-major, into a buffer each thread keeps, so no widened copy of the whole of A is made.
constexpr long long kNarrow = 8, kBlockRows = 32;

// Columns bcols[0..C) of one block: acc[c][r] = sum over q of blk[q * kBlockRows + r] * bcols[c][q].
template <int C>
__attribute__((target("avx2"))) void block_columns(const float* blk, const float* const* bcols, long long k,
                                                   float (*acc)[kBlockRows]) {
  static_assert(kBlockRows == 32, "four vectors of eight rows");
  __m256 s[C][4];
  for (auto& c : s)
    for (auto& v : c) v = _mm256_setzero_ps();
  for (long long q = 0; q < k; ++q) {
    __m256 x[4];
    for (int v = 0; v < 4; ++v) x[v] = _mm256_loadu_ps(blk + q * kBlockRows + 8 * v);
    for (int c = 0; c < C; ++c) {
      const __m256 y = _mm256_set1_ps(bcols[c][q]);
      for (int v = 0; v < 4; ++v) s[c][v] = _mm256_add_ps(s[c][v], _mm256_mul_ps(x[v], y));
    }
  }
  for (int c = 0; c < C; ++c)
    for (int v = 0; v < 4; ++v) _mm256_storeu_ps(&acc[c][8 * v], s[c][v]);
}

// Eight rows of eight to columns [0, 8) of `out` (row stride out_stride).
__attribute__((target("avx2"))) inline void store_transposed8(const __m256 (&r)[8], float* out, long long out_stride) {
  __m256 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int h = 0; h < 8; h += 4) {
    u[h] = _mm256_shuffle_ps(t[h], t[h + 2], 0x44);
    u[h + 1] = _mm256_shuffle_ps(t[h], t[h + 2], 0xee);
    u[h + 2] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0x44);
    u[h + 3] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0xee);
  }
  for (int i = 0; i < 4; ++i) {
    _mm256_storeu_ps(out + i * out_stride, _mm256_permute2f128_ps(u[i], u[i + 4], 0x20));
    _mm256_storeu_ps(out + (i + 4) * out_stride, _mm256_permute2f128_ps(u[i], u[i + 4], 0x31));
  }
}

// Rows [0, 8) of `in` (row stride in_stride) to columns [0, 8) of `out` (row stride out_stride).
__attribute__((target("avx2"))) void transpose8(const float* in, long long in_stride, float* out,
                                                long long out_stride) {
  __m256 r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(in + i * in_stride);
  store_transposed8(r, out, out_stride);
}

// Eight half codes to floats, each exactly, by the processor's conversion. A NaN comes out
// quiet (widen_halves keeps a signalling one as it is): the block's values only enter products,
// and the product of a signalling NaN is that same NaN made quiet, so the sums' bits are the same.
__attribute__((target("avx2,f16c"))) inline __m256 halves8(const std::uint16_t* in) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
}

// A whole block of half rows whose codes lie side by side (row i at rows[i]): widened eight
// codes of eight rows at a time straight into the k-major block.
__attribute__((target("avx2,f16c"))) void half_block(const std::uint16_t* const* rows, long long k, float* blk) {
  long long q = 0;
  for (; q + 8 <= k; q += 8)
    for (long long r0 = 0; r0 < kBlockRows; r0 += 8) {
      __m256 x[8];
      for (int i = 0; i < 8; ++i) x[i] = halves8(rows[r0 + i] + q);
      store_transposed8(x, blk + q * kBlockRows + r0, kBlockRows);
    }
  for (; q < k; ++q)
    for (long long r = 0; r < kBlockRows; ++r) blk[q * kBlockRows + r] = half_to_float(rows[r][q]);
}

void run_narrow(const Product& p) {
  const long long m = p.m, n = p.n, k = p.k, blocks = (m + kBlockRows - 1) / kBlockRows;
  WideRows bw(static_cast<std::size_t>(n * k));  // B's columns, k floats each
  // Where A's element (i, q) is stored, and whether a row's codes are half codes side by side.
  const auto a_index = [&](long long i, long long q, int bt) {
    if (p.a.transposed) std::swap(i, q);
    return (p.a.row_major ? i * p.a.ld + q : i + q * p.a.ld) + static_cast<long long>(bt) * p.a.stride;
  };
  const bool a_rows_adjacent = p.a.type == CUDA_R_16F && k > 1 && a_index(0, 1, 0) - a_index(0, 0, 0) == 1;
  for (int bt = 0; bt < p.batches; ++bt) {
    for (long long j = 0; j < n; ++j) widen_line(p.b, 0, j, 1, 0, k, bt, p.tf32, bw.data() + j * k, 1);
    parallel_for(static_cast<std::size_t>(blocks), [&](std::size_t t) {
      const long long i0 = static_cast<long long>(t) * kBlockRows, rows = std::min(kBlockRows, m - i0);
      // A whole block of adjacent half codes is widened straight into place; other rows are
      // widened kChunk at a time as they are stored, then turned k-major 8 x 8.
      constexpr long long kChunk = 256;
      thread_local std::vector<float> blk, chunk(kBlockRows * kChunk);
      if (blk.size() < static_cast<std::size_t>(k * kBlockRows)) blk.resize(static_cast<std::size_t>(k * kBlockRows));
      if (a_rows_adjacent && rows == kBlockRows) {
        const std::uint16_t* at[kBlockRows];
        for (long long r = 0; r < kBlockRows; ++r)
          at[r] = reinterpret_cast<const std::uint16_t*>(p.a.base) + a_index(i0 + r, 0, bt);
        half_block(at, k, blk.data());
      } else {
        if (rows < kBlockRows)  // lanes past the last row: zero, and never stored
          std::fill(chunk.begin() + rows * kChunk, chunk.end(), 0.0f);
        for (long long q0 = 0; q0 < k; q0 += kChunk) {
          const long long len = std::min(kChunk, k - q0);
          for (long long r = 0; r < rows; ++r)
            widen_line(p.a, i0 + r, q0, 0, 1, len, bt, p.tf32, chunk.data() + r * kChunk, 1);
          float* to = blk.data() + q0 * kBlockRows;
          long long q = 0;
          for (; q + 8 <= len; q += 8)
            for (long long r = 0; r < kBlockRows; r += 8)
              transpose8(chunk.data() + r * kChunk + q, kChunk, to + q * kBlockRows + r, kBlockRows);
          for (; q < len; ++q)
            for (long long r = 0; r < kBlockRows; ++r) to[q * kBlockRows + r] = chunk[r * kChunk + q];
        }
      }
      for (long long j = 0; j < n; j += 2) {
        const float* cols[2] = {bw.data() + j * k, bw.data() + (j + 1) * k};
        float acc[2][kBlockRows];
        const int c_n = j + 1 < n ? 2 : 1;
        if (c_n == 2) block_columns<2>(blk.data(), cols, k, acc);
        else block_columns<1>(blk.data(), cols, k, acc);
        for (int c = 0; c < c_n; ++c)
          for (long long r = 0; r < rows; ++r) store_element(p, i0 + r, j + c, bt, acc[c][r]);
      }
    });
  }
}
#endif

void run_product(Product p) {
  if (p.alpha_at) p.alpha = *p.alpha_at;
  if (p.beta_at) p.beta = *p.beta_at;
  const long long m = p.m, n = p.n, k = p.k;
#if defined(HOSTCUDA_WIDE_PRODUCTS)
  if (n <= kNarrow && wide_products_in_use()) {
    run_narrow(p);
    return;
  }
#endif
  WideRows af(static_cast<std::size_t>(m * k));
  const long long row_tasks = std::min<long long>(m, 64), panels = (n + kPanel - 1) / kPanel;
  for (int bt = 0; bt < p.batches; ++bt) {
    parallel_for(static_cast<std::size_t>(row_tasks), [&](std::size_t t) {
      for (long long i = m * static_cast<long long>(t) / row_tasks; i < m * static_cast<long long>(t + 1) / row_tasks;
           ++i)
        widen_line(p.a, i, 0, 0, 1, k, bt, p.tf32, af.data() + i * k, 1);
    });
    // An A of zeros (a library warm-up's, a buffer not yet written) against finite columns gives
    // sums of +0 whatever the order: each starts at +0 and adds products of +-0, and +0 + -0 is
    // +0. Such a panel stores those sums without running its m x k products; the first non-zero
    // element of A ends the look, so a product of real weights pays nothing for it.
    const bool a_zero = std::all_of(af.data(), af.data() + m * k, [](float x) { return x == 0.0f; });
    parallel_for(static_cast<std::size_t>(panels), [&](std::size_t t) {
      const long long j0 = static_cast<long long>(t) * kPanel, cols = std::min(kPanel, n - j0);
      // The panel's widened columns, in a buffer each thread keeps (lanes past the last column
      // are zero, and their sums are never stored).
      thread_local std::vector<float> bp;
      if (bp.size() < static_cast<std::size_t>(k * kPanel)) bp.resize(static_cast<std::size_t>(k * kPanel));
      if (cols < kPanel)
        for (long long q = 0; q < k; ++q) std::fill_n(bp.data() + q * kPanel + cols, kPanel - cols, 0.0f);
      for (long long c = 0; c < cols; ++c)
        widen_line(p.b, 0, j0 + c, 1, 0, k, bt, p.tf32, bp.data() + c, kPanel);
      auto store = [&](long long i, const float (&acc)[kPanel]) {
        for (long long c = 0; c < cols; ++c) store_element(p, i, j0 + c, bt, acc[c]);
      };
      if (a_zero && std::all_of(bp.data(), bp.data() + k * kPanel, [](float x) { return std::isfinite(x); })) {
        const float zeros[kPanel] = {};
        for (long long i = 0; i < m; ++i) store(i, zeros);
        return;
      }
      long long i = 0;
#if defined(HOSTCUDA_WIDE_PRODUCTS)
      if (wide_products_in_use()) {
        for (; i + 4 <= m; i += 4) {
          float acc[4][kPanel];
          panel_rows4(af.data() + i * k, bp.data(), k, acc);
          for (int r = 0; r < 4; ++r) store(i + r, acc[r]);
        }
      }
#endif
      for (; i < m; ++i) {
        float acc[kPanel];
        panel_row(af.data() + i * k, bp.data(), k, acc);
        store(i, acc);
      }
    });
  }
}

bool input_type(cudaDataType_t t) {
  return t == CUDA_R_16F || t == CUDA_R_16BF || t == CUDA_R_32F;
}

bool valid_op(int op) {
  return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C;
}

bool compute_ok(cublasComputeType_t c) {
  return c == CUBLAS_COMPUTE_32F || c == CUBLAS_COMPUTE_32F_PEDANTIC || c == CUBLAS_COMPUTE_32F_FAST_16F ||
         c == CUBLAS_COMPUTE_32F_FAST_16BF || c == CUBLAS_COMPUTE_32F_FAST_TF32;
}

cublasStatus_t enqueue_product(cudaStream_t stream, const Product& p) {
  if (p.m == 0 || p.n == 0 || p.batches == 0) return CUBLAS_STATUS_SUCCESS;
  auto shared = std::make_shared<Product>(p);
  if (enqueue_host_work(stream, [shared] { run_product(*shared); }) != cudaSuccess)
    return CUBLAS_STATUS_EXECUTION_FAILED;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t gemm(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k,
                    const float* alpha, const void* A, cudaDataType Atype, int lda, long long sa,
                    const void* B, cudaDataType Btype, int ldb, long long sb, const float* beta, void* C,
                    cudaDataType Ctype, int ldc, long long sc, int batches, cublasComputeType_t compute,
                    bool run = true) {
  if (!h) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!valid_op(ta) || !valid_op(tb) || m < 0 || n < 0 || k < 0 || batches < 0)
    return CUBLAS_STATUS_INVALID_VALUE;
  const int rows_a = ta == CUBLAS_OP_N ? m : k, rows_b = tb == CUBLAS_OP_N ? k : n;
  if (lda < std::max(1, rows_a) || ldb < std::max(1, rows_b) || ldc < std::max(1, m))
    return CUBLAS_STATUS_INVALID_VALUE;
  if (!alpha || !beta) return CUBLAS_STATUS_INVALID_VALUE;
  if (!input_type(Atype) || Atype != Btype || Ctype != CUDA_R_32F || !compute_ok(compute))
    return CUBLAS_STATUS_NOT_SUPPORTED;
  Product p{};
  p.m = m;
  p.n = n;
  p.k = k;
  p.a = Operand{static_cast<const unsigned char*>(A), Atype, ta != CUBLAS_OP_N, false, lda, sa};
  p.b = Operand{static_cast<const unsigned char*>(B), Btype, tb != CUBLAS_OP_N, false, ldb, sb};
  p.c = Operand{static_cast<const unsigned char*>(C), CUDA_R_32F, false, false, ldc, sc};
  p.d = static_cast<float*>(C);
  p.d_row_major = false;
  p.ldd = ldc;
  p.stride_d = sc;
  p.batches = batches;
  p.alpha = *alpha;
  p.beta = *beta;
  p.tf32 = compute == CUBLAS_COMPUTE_32F_FAST_TF32 ||
           (compute == CUBLAS_COMPUTE_32F && (h->math & 0xf) == CUBLAS_TF32_TENSOR_OP_MATH);
  // run false: the argument checks alone.
  return run ? enqueue_product(h->stream, p) : CUBLAS_STATUS_SUCCESS;
}

}  // namespace
}  // namespace trevik::hostcuda

using namespace trevik::hostcuda;

cublasStatus_t cublasCreate(cublasHandle_t* handle) {
  if (!handle) return CUBLAS_STATUS_INVALID_VALUE;
  if (!current_card()) return CUBLAS_STATUS_NOT_INITIALIZED;
  *handle = new cublasContext;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasDestroy(cublasHandle_t handle) {
  if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
  delete handle;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetStream(cublasHandle_t handle, cudaStream_t streamId) {
  if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
  handle->stream = streamId;
  // Setting the stream also returns the handle to the library's own workspace.
  handle->workspace = nullptr;
  handle->workspace_bytes = 0;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGetStream(cublasHandle_t handle, cudaStream_t* streamId) {
  if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!streamId) return CUBLAS_STATUS_INVALID_VALUE;
  *streamId = handle->stream;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetWorkspace(cublasHandle_t handle, void* workspace, size_t workspaceSizeInBytes) {
  cublasStatus_t status = handle ? due_blas_fault("cublasSetWorkspace") : CUBLAS_STATUS_NOT_INITIALIZED;
  BlasCall call{};
  call.name = "cublasSetWorkspace";
  call.handle = handle;
  call.workspace = workspace;
  call.workspace_bytes = workspaceSizeInBytes;
  call.status = static_cast<int>(status);
  keep_blas_call(call);
  if (status != CUBLAS_STATUS_SUCCESS) return status;
  handle->workspace = workspace;
  handle->workspace_bytes = workspaceSizeInBytes;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode) {
  if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
  int base = mode & ~CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION;
  if (base != CUBLAS_DEFAULT_MATH && base != CUBLAS_TENSOR_OP_MATH && base != CUBLAS_PEDANTIC_MATH &&
      base != CUBLAS_TF32_TENSOR_OP_MATH)
    return CUBLAS_STATUS_INVALID_VALUE;
  handle->math = mode;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGetMathMode(cublasHandle_t handle, cublasMath_t* mode) {
  if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!mode) return CUBLAS_STATUS_INVALID_VALUE;
  *mode = handle->math;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGemmEx(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                            int n, int k, const void* alpha, const void* A, cudaDataType Atype, int lda,
                            const void* B, cudaDataType Btype, int ldb, const void* beta, void* C,
                            cudaDataType Ctype, int ldc, cublasComputeType_t computeType, cublasGemmAlgo_t algo) {
  BlasCall call{};
  call.name = "cublasGemmEx";
  call.handle = handle;
  call.transa = transa;
  call.transb = transb;
  call.m = m;
  call.n = n;
  call.k = k;
  call.a_type = Atype;
  call.b_type = Btype;
  call.c_type = Ctype;
  call.lda = lda;
  call.ldb = ldb;
  call.ldc = ldc;
  call.compute = computeType;
  call.algo = algo;
  call.alpha = alpha ? *static_cast<const float*>(alpha) : 0.0f;
  call.beta = beta ? *static_cast<const float*>(beta) : 0.0f;
  call.a = A;
  call.b = B;
  call.c = C;
  cublasStatus_t status = handle ? due_blas_fault("cublasGemmEx") : CUBLAS_STATUS_NOT_INITIALIZED;
  if (status == CUBLAS_STATUS_SUCCESS)
    status = gemm(handle, transa, transb, m, n, k, static_cast<const float*>(alpha), A, Atype, lda, 0, B, Btype,
                  ldb, 0, static_cast<const float*>(beta), C, Ctype, ldc, 0, 1, computeType, false);
  call.status = static_cast<int>(status);
  if (keep_blas_call(call) || status != CUBLAS_STATUS_SUCCESS) return status;
  return gemm(handle, transa, transb, m, n, k, static_cast<const float*>(alpha), A, Atype, lda, 0, B, Btype,
              ldb, 0, static_cast<const float*>(beta), C, Ctype, ldc, 0, 1, computeType);
}

cublasStatus_t cublasGemmStridedBatchedEx(cublasHandle_t handle, cublasOperation_t transa,
                                          cublasOperation_t transb, int m, int n, int k, const void* alpha,
                                          const void* A, cudaDataType Atype, int lda, long long int strideA,
                                          const void* B, cudaDataType Btype, int ldb, long long int strideB,
                                          const void* beta, void* C, cudaDataType Ctype, int ldc,
                                          long long int strideC, int batchCount,
                                          cublasComputeType_t computeType, cublasGemmAlgo_t) {
  return gemm(handle, transa, transb, m, n, k, static_cast<const float*>(alpha), A, Atype, lda, strideA, B,
              Btype, ldb, strideB, static_cast<const float*>(beta), C, Ctype, ldc, strideC, batchCount,
              computeType);
}

cublasStatus_t cublasSgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                           int n, int k, const float* alpha, const float* A, int lda, const float* B, int ldb,
                           const float* beta, float* C, int ldc) {
  cublasComputeType_t compute = CUBLAS_COMPUTE_32F;
  return gemm(handle, transa, transb, m, n, k, alpha, A, CUDA_R_32F, lda, 0, B, CUDA_R_32F, ldb, 0, beta, C,
              CUDA_R_32F, ldc, 0, 1, compute);
}

// ---- cuBLASLt ----

namespace {

template <class T>
cublasStatus_t read_attr(T* out, const void* buf, size_t size) {
  if (!buf || size != sizeof(T)) return CUBLAS_STATUS_INVALID_VALUE;
  std::memcpy(out, buf, sizeof(T));
  return CUBLAS_STATUS_SUCCESS;
}

// The operand shapes a matmul descriptor and its layouts describe, or an error.
cublasStatus_t check_matmul(cublasLtMatmulDesc_t d, cublasLtMatrixLayout_t a, cublasLtMatrixLayout_t b,
                            cublasLtMatrixLayout_t c, cublasLtMatrixLayout_t dd) {
  if (!d || !a || !b || !c || !dd) return CUBLAS_STATUS_INVALID_VALUE;
  const bool ta = d->transa != CUBLAS_OP_N, tb = d->transb != CUBLAS_OP_N;
  const uint64_t m = ta ? a->cols : a->rows, k = ta ? a->rows : a->cols;
  const uint64_t kb = tb ? b->cols : b->rows, n = tb ? b->rows : b->cols;
  if (k != kb || c->rows != m || c->cols != n || dd->rows != m || dd->cols != n)
    return CUBLAS_STATUS_INVALID_VALUE;
  if (!input_type(static_cast<cudaDataType_t>(a->type)) || a->type != b->type || c->type != CUDA_R_32F ||
      dd->type != CUDA_R_32F || !compute_ok(d->compute) || d->scale != CUDA_R_32F ||
      d->epilogue != CUBLASLT_EPILOGUE_DEFAULT || d->transc != CUBLAS_OP_N)
    return CUBLAS_STATUS_NOT_SUPPORTED;
  for (cublasLtMatrixLayout_t l : {a, b, c, dd}) {
    const uint64_t inner = l->order == CUBLASLT_ORDER_COL ? l->rows : l->cols;
    if (l->ld < 0 || static_cast<uint64_t>(l->ld) < std::max<uint64_t>(1, inner))
      return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (a->batch != dd->batch || b->batch != dd->batch || c->batch != dd->batch)
    return CUBLAS_STATUS_INVALID_VALUE;
  return CUBLAS_STATUS_SUCCESS;
}

constexpr uint64_t kAlgoTag = 0x7472766b416c676full;  // the one algorithm the stand-in offers
// Where the algorithm keeps its configuration.
constexpr int kSplitKSlot = 1, kReductionSlot = 2, kTileSlot = 3;

int config_slot(cublasLtMatmulAlgoConfigAttributes_t attr) {
  switch (attr) {
    case CUBLASLT_ALGO_CONFIG_SPLITK_NUM: return kSplitKSlot;
    case CUBLASLT_ALGO_CONFIG_REDUCTION_SCHEME: return kReductionSlot;
    case CUBLASLT_ALGO_CONFIG_TILE_ID: return kTileSlot;
    default: return -1;
  }
}

}  // namespace

cublasStatus_t cublasLtCreate(cublasLtHandle_t* lightHandle) {
  if (!lightHandle) return CUBLAS_STATUS_INVALID_VALUE;
  if (!current_card()) return CUBLAS_STATUS_NOT_INITIALIZED;
  *lightHandle = new cublasLtContext;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtDestroy(cublasLtHandle_t lightHandle) {
  if (!lightHandle) return CUBLAS_STATUS_NOT_INITIALIZED;
  delete lightHandle;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulDescCreate(cublasLtMatmulDesc_t* matmulDesc, cublasComputeType_t computeType,
                                        cudaDataType_t scaleType) {
  if (!matmulDesc) return CUBLAS_STATUS_INVALID_VALUE;
  auto* d = new cublasLtMatmulDescOpaque_st;
  d->compute = computeType;
  d->scale = scaleType;
  *matmulDesc = d;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulDescDestroy(cublasLtMatmulDesc_t matmulDesc) {
  delete matmulDesc;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulDescSetAttribute(cublasLtMatmulDesc_t d, cublasLtMatmulDescAttributes_t attr,
                                              const void* buf, size_t size) {
  if (!d) return CUBLAS_STATUS_INVALID_VALUE;
  switch (attr) {
    case CUBLASLT_MATMUL_DESC_COMPUTE_TYPE:
      return read_attr(&d->compute, buf, size);
    case CUBLASLT_MATMUL_DESC_SCALE_TYPE:
      return read_attr(&d->scale, buf, size);
    case CUBLASLT_MATMUL_DESC_POINTER_MODE:
      return read_attr(&d->pointer_mode, buf, size);
    case CUBLASLT_MATMUL_DESC_TRANSA:
      return read_attr(&d->transa, buf, size);
    case CUBLASLT_MATMUL_DESC_TRANSB:
      return read_attr(&d->transb, buf, size);
    case CUBLASLT_MATMUL_DESC_TRANSC:
      return read_attr(&d->transc, buf, size);
    case CUBLASLT_MATMUL_DESC_EPILOGUE:
      return read_attr(&d->epilogue, buf, size);
    default:
      return CUBLAS_STATUS_INVALID_VALUE;
  }
}

cublasStatus_t cublasLtMatrixLayoutCreate(cublasLtMatrixLayout_t* matLayout, cudaDataType type, uint64_t rows,
                                          uint64_t cols, int64_t ld) {
  if (!matLayout) return CUBLAS_STATUS_INVALID_VALUE;
  auto* l = new cublasLtMatrixLayoutOpaque_st;
  l->type = type;
  l->rows = rows;
  l->cols = cols;
  l->ld = ld;
  *matLayout = l;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatrixLayoutDestroy(cublasLtMatrixLayout_t matLayout) {
  delete matLayout;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatrixLayoutSetAttribute(cublasLtMatrixLayout_t l,
                                                cublasLtMatrixLayoutAttribute_t attr, const void* buf,
                                                size_t size) {
  if (!l) return CUBLAS_STATUS_INVALID_VALUE;
  switch (attr) {
    case CUBLASLT_MATRIX_LAYOUT_TYPE:
      return read_attr(&l->type, buf, size);
    case CUBLASLT_MATRIX_LAYOUT_ORDER: {
      int32_t o;
      if (cublasStatus_t s = read_attr(&o, buf, size)) return s;
      if (o != CUBLASLT_ORDER_COL && o != CUBLASLT_ORDER_ROW) return CUBLAS_STATUS_NOT_SUPPORTED;
      l->order = o;
      return CUBLAS_STATUS_SUCCESS;
    }
    case CUBLASLT_MATRIX_LAYOUT_ROWS:
      return read_attr(&l->rows, buf, size);
    case CUBLASLT_MATRIX_LAYOUT_COLS:
      return read_attr(&l->cols, buf, size);
    case CUBLASLT_MATRIX_LAYOUT_LD:
      return read_attr(&l->ld, buf, size);
    case CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT:
      return read_attr(&l->batch, buf, size);
    case CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET:
      return read_attr(&l->batch_stride, buf, size);
    default:
      return CUBLAS_STATUS_INVALID_VALUE;
  }
}

cublasStatus_t cublasLtMatmulPreferenceCreate(cublasLtMatmulPreference_t* pref) {
  if (!pref) return CUBLAS_STATUS_INVALID_VALUE;
  *pref = new cublasLtMatmulPreferenceOpaque_st;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulPreferenceDestroy(cublasLtMatmulPreference_t pref) {
  delete pref;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulPreferenceSetAttribute(cublasLtMatmulPreference_t pref,
                                                    cublasLtMatmulPreferenceAttributes_t attr,
                                                    const void* buf, size_t size) {
  if (!pref) return CUBLAS_STATUS_INVALID_VALUE;
  switch (attr) {
    case CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES:
      return read_attr(&pref->max_workspace, buf, size);
    case CUBLASLT_MATMUL_PREF_SEARCH_MODE: {
      uint32_t mode;
      return read_attr(&mode, buf, size);
    }
    default:
      return CUBLAS_STATUS_INVALID_VALUE;
  }
}

cublasStatus_t cublasLtMatmulAlgoGetHeuristic(cublasLtHandle_t h, cublasLtMatmulDesc_t d,
                                              cublasLtMatrixLayout_t a, cublasLtMatrixLayout_t b,
                                              cublasLtMatrixLayout_t c, cublasLtMatrixLayout_t dd,
                                              cublasLtMatmulPreference_t pref, int requested,
                                              cublasLtMatmulHeuristicResult_t results[], int* returned) {
  if (!h) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!pref || requested <= 0 || !results || !returned) return CUBLAS_STATUS_INVALID_VALUE;
  *returned = 0;
  if (cublasStatus_t s = check_matmul(d, a, b, c, dd)) return s;
  results[0] = cublasLtMatmulHeuristicResult_t{};
  results[0].algo.data[0] = kAlgoTag;
  const int split_only = trevik::hostcuda::g_lt_split_k_only.load();
  results[0].algo.data[kSplitKSlot] = split_only >= 2 ? static_cast<uint64_t>(split_only) : 1;
  results[0].workspaceSize = 0;
  results[0].state = CUBLAS_STATUS_SUCCESS;
  results[0].wavesCount = 1.0f;
  *returned = 1;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulAlgoCheck(cublasLtHandle_t h, cublasLtMatmulDesc_t d, cublasLtMatrixLayout_t a,
                                       cublasLtMatrixLayout_t b, cublasLtMatrixLayout_t c,
                                       cublasLtMatrixLayout_t dd, const cublasLtMatmulAlgo_t* algo,
                                       cublasLtMatmulHeuristicResult_t* result) {
  if (!h) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!algo || !result) return CUBLAS_STATUS_INVALID_VALUE;
  if (algo->data[0] != kAlgoTag) return CUBLAS_STATUS_INVALID_VALUE;
  if (cublasStatus_t s = check_matmul(d, a, b, c, dd)) return s;
  const int64_t refused = trevik::hostcuda::g_lt_refused_width.load();
  if (refused >= 0 && dd->cols == static_cast<uint64_t>(refused)) return CUBLAS_STATUS_NOT_SUPPORTED;
  *result = cublasLtMatmulHeuristicResult_t{};
  result->algo = *algo;
  result->state = CUBLAS_STATUS_SUCCESS;
  result->wavesCount = 1.0f;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulAlgoConfigSetAttribute(cublasLtMatmulAlgo_t* algo,
                                                    cublasLtMatmulAlgoConfigAttributes_t attr, const void* buf,
                                                    size_t size) {
  if (!algo) return CUBLAS_STATUS_INVALID_VALUE;
  if (attr == CUBLASLT_ALGO_CONFIG_ID) {
    int32_t id;
    if (cublasStatus_t s = read_attr(&id, buf, size)) return s;
    return id == 0 ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_INVALID_VALUE;
  }
  const int slot = config_slot(attr);
  if (slot < 0) return CUBLAS_STATUS_INVALID_VALUE;
  uint32_t v;
  if (cublasStatus_t s = read_attr(&v, buf, size)) return s;
  if (attr == CUBLASLT_ALGO_CONFIG_SPLITK_NUM && v == 0) return CUBLAS_STATUS_INVALID_VALUE;
  if (attr == CUBLASLT_ALGO_CONFIG_REDUCTION_SCHEME && (v & ~uint32_t{CUBLASLT_REDUCTION_SCHEME_MASK}))
    return CUBLAS_STATUS_INVALID_VALUE;
  algo->data[slot] = v;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulAlgoConfigGetAttribute(const cublasLtMatmulAlgo_t* algo,
                                                    cublasLtMatmulAlgoConfigAttributes_t attr, void* buf,
                                                    size_t size, size_t* written) {
  if (!algo) return CUBLAS_STATUS_INVALID_VALUE;
  const size_t bytes = attr == CUBLASLT_ALGO_CONFIG_ID ? sizeof(int32_t) : sizeof(uint32_t);
  const int slot = config_slot(attr);
  if (attr != CUBLASLT_ALGO_CONFIG_ID && slot < 0) return CUBLAS_STATUS_INVALID_VALUE;
  if (size == 0 && written) {
    *written = bytes;
    return CUBLAS_STATUS_SUCCESS;
  }
  if (!buf || size != bytes) return CUBLAS_STATUS_INVALID_VALUE;
  uint32_t v = slot < 0 ? 0u : static_cast<uint32_t>(algo->data[slot]);
  if (attr == CUBLASLT_ALGO_CONFIG_SPLITK_NUM && v == 0) v = 1;
  std::memcpy(buf, &v, bytes);
  if (written) *written = bytes;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmul(cublasLtHandle_t h, cublasLtMatmulDesc_t d, const void* alpha, const void* A,
                              cublasLtMatrixLayout_t a, const void* B, cublasLtMatrixLayout_t b,
                              const void* beta, const void* C, cublasLtMatrixLayout_t c, void* D,
                              cublasLtMatrixLayout_t dd, const cublasLtMatmulAlgo_t* algo, void*, size_t,
                              cudaStream_t stream) {
  if (!h) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!alpha || !beta) return CUBLAS_STATUS_INVALID_VALUE;
  if (algo && algo->data[0] != kAlgoTag) return CUBLAS_STATUS_INVALID_VALUE;
  if (cublasStatus_t s = check_matmul(d, a, b, c, dd)) return s;
  Product p{};
  p.m = static_cast<long long>(dd->rows);
  p.n = static_cast<long long>(dd->cols);
  p.k = static_cast<long long>(d->transa != CUBLAS_OP_N ? a->rows : a->cols);
  auto operand = [](const void* base, cublasLtMatrixLayout_t l, bool t) {
    return Operand{static_cast<const unsigned char*>(base),
                   static_cast<cudaDataType_t>(l->type),
                   t,
                   l->order == CUBLASLT_ORDER_ROW,
                   l->ld,
                   l->batch_stride};
  };
  p.a = operand(A, a, d->transa != CUBLAS_OP_N);
  p.b = operand(B, b, d->transb != CUBLAS_OP_N);
  p.c = operand(C, c, false);
  p.d = static_cast<float*>(D);
  p.d_row_major = dd->order == CUBLASLT_ORDER_ROW;
  p.ldd = dd->ld;
  p.stride_d = dd->batch_stride;
  p.batches = dd->batch;
  if (d->pointer_mode == CUBLASLT_POINTER_MODE_DEVICE) {
    p.alpha_at = static_cast<const float*>(alpha);
    p.beta_at = static_cast<const float*>(beta);
  } else {
    std::memcpy(&p.alpha, alpha, 4);
    std::memcpy(&p.beta, beta, 4);
  }
  p.tf32 = d->compute == CUBLAS_COMPUTE_32F_FAST_TF32;
  return enqueue_product(stream, p);
}
