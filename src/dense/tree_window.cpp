// Tree windows of a dense session: the accepted path of a drafted tree and the moves that put
// its rows where a chain of the same tokens would have left them.
#include <algorithm>
#include <cstddef>

#include "dense/model.h"
#include "dense/session.h"
#include "platform/gpu/device_scope.h"

namespace trevik::dense {

// Starts at row 0 and follows the child whose token equals the one sampled at the current row. If
// row 0 samples 9, row 2 is its child with token 9, and row 2 samples 4 with no such child, the
// path is {0, 2} and the tokens are {9, 4}. Row 0 is taken unconditionally, so rows must be at
// least 1.
void greedy_tree_path(const kernels::DraftTree& tree, int32_t rows, const int32_t* sampled,
                      kernels::TreePath& path, int32_t* tokens) {
  path.len = 0;
  int32_t node = 0;
  for (;;) {
    path.node[path.len] = node;
    tokens[path.len] = sampled[node];
    ++path.len;
    if (path.len >= rows) return;
    int32_t next = -1;
    // Children are stored after their parent, so the scan can begin at node + 1. Among siblings
    // with the same token the lowest row wins.
    for (int32_t c = node + 1; c < rows; ++c)
      if (tree.parent[c] == node && tree.tok[c] == sampled[node]) {
        next = c;
        break;
      }
    // The last sampled token is already in tokens, so the path yields one new token even when no
    // drafted row matched.
    if (next < 0) return;
    node = next;
  }
}

// A chain has each row hanging from the one before. Parents {-1, 0, 0} branch, because row 2 hangs
// from 0 and not from 1. One row or none gives false.
bool tree_branches(const kernels::DraftTree& tree, int32_t rows) {
  for (int32_t r = 1; r < rows; ++r)
    if (tree.parent[r] != r - 1) return true;
  return false;
}

// Builds the last h tokens as seen from each row, h per row. With h = 3 and history {5, 6, 7}, a
// child of row 0 with token 8 gets {6, 7, 8}, and its own child with token 9 gets {7, 8, 9}. Both
// rows and h must be at least 1.
std::vector<int32_t> tree_histories(const kernels::DraftTree& tree, int32_t rows, const int32_t* history,
                                    int32_t h) {
  std::vector<int32_t> out(static_cast<size_t>(rows) * static_cast<size_t>(h));
  std::copy(history, history + h, out.begin());
  for (int32_t i = 1; i < rows; ++i) {
    // The parent's history has to be filled already, which holds as long as parents precede their
    // children.
    const int32_t* parent = out.data() + static_cast<size_t>(tree.parent[i]) * static_cast<size_t>(h);
    int32_t* own = out.data() + static_cast<size_t>(i) * static_cast<size_t>(h);
    std::copy(parent + 1, parent + h, own);
    own[h - 1] = tree.tok[i];
  }
  return out;
}

kernels::DraftTree chain_tree(const int32_t* tokens, int32_t rows) {
  kernels::DraftTree t{};
  for (int32_t r = 0; r < rows; ++r) {
    t.tok[r] = tokens[r];
    t.parent[r] = r - 1;
    t.depth[r] = r;
    // Each row sees itself and the rows before it: row 2 gets (2 << 2) - 1 = 7, bits 0 to 2. From
    // row 31 on all bits are set, since shifting a 32-bit value by 32 or more is undefined.
    t.mask[r] = r >= 31 ? 0xFFFFFFFFu : (2u << r) - 1;
    t.edge_p[r] = 0.0f;
  }
  t.n_nodes = rows;
  return t;
}

// Lists the K/V planes held on one card, with address, stride and row size, for compact_path to
// run.
kernels::KvCompactPlan Session::compact_plan(const SessionCard& c) const {
  kernels::KvCompactPlan plan{};
  const int32_t format = kv_format(model_->settings);
  const auto f = static_cast<kernels::KvFormat>(format);
  const int hd = geo_->head_dim;
  const uint64_t heads = static_cast<uint64_t>(geo_->n_head_kv);
  auto add = [&](const void* base, uint64_t row_bytes, int64_t pitch) {
    if (plan.count >= 128 || base == nullptr) return;
    plan.base[plan.count] = reinterpret_cast<uint64_t>(base);
    // A pitch of 0 means packed rows, so the stride falls back to the row size.
    plan.stride[plan.count] = pitch > 0 ? static_cast<uint64_t>(pitch) : row_bytes;
    plan.row_bytes[plan.count] = static_cast<uint32_t>(row_bytes);
    ++plan.count;
  };
  for (size_t j = 0; j < c.kv_planes.size(); ++j) {
    const kernels::KvInt8& p = c.kv_planes[j];
    if (format == kKvFp16) {
      const int64_t pitch = c.kv.arrays.empty() ? 0 : static_cast<int64_t>(c.kv.first_stride);
      add(c.k_layers[j], heads * 2 * static_cast<uint64_t>(hd), pitch);
      add(c.v_layers[j], heads * 2 * static_cast<uint64_t>(hd), pitch);
      continue;
    }
    add(p.k, heads * static_cast<uint64_t>(kernels::kv_k_row_bytes(f, hd)), p.row_stride);
    add(p.v, heads * static_cast<uint64_t>(kernels::kv_v_row_bytes(f, hd)), p.row_stride);
    if (format != kKvK8v5) {
      add(p.k_scale, heads * static_cast<uint64_t>(kernels::kv_scale_row_bytes(f, hd)), p.row_stride);
      add(p.v_scale, heads * static_cast<uint64_t>(kernels::kv_scale_row_bytes(f, hd)), p.row_stride);
    }
  }
  return plan;
}

// Walks the model parts and the session's cards in step, so each part's buffers are paired with
// the card holding its layers.
bool Session::compact_path(int64_t start, const kernels::TreePath& path, std::string& error) {
  // Every card of a layer split moves the rows of its own layers: its GDN rows, its cells and,
  // on the main card, the drafter's context rows.
  SessionCard* c = &card;
  for (Model* m = model_; m != nullptr && c != nullptr; m = m->next_part, c = c->next) {
    core::DeviceScope on(c->device >= 0 ? c->device : m->device);
    // The recurrent rows move on the device from a device copy of the path.
    auto* device_path = static_cast<kernels::TreePath*>(c->verify_out);
    if (!device_path ||
        cudaMemcpyAsync(device_path, &path, sizeof path, cudaMemcpyHostToDevice, c->stream) != cudaSuccess) {
      cudaGetLastError();
      error = model_->settings.name + ": moving the accepted tree rows failed";
      return false;
    }
    const int64_t C = m->conv_channels();
    // Runs on the same stream as the path upload, which orders it after the copy. The 128 matches
    // the rows per layer that gdn_commit uses to stride the same keep buffers.
    kernels::compact_tree_rec(static_cast<float*>(c->tap_rows), m->n_embd, static_cast<float*>(m->dec.gdn_conv_keep_a),
                              static_cast<float*>(m->dec.gdn_conv_keep_b), static_cast<float*>(m->dec.gdn_gate_keep_a),
                              static_cast<float*>(m->dec.gdn_gate_keep_b), m->n_gdn_local, 128, static_cast<int>(C),
                              m->ssm_dt_rank, device_path, c->stream);
    compact_plan(*c).compact_tree_kv(start, path, c->stream);
  }
  return true;
}

// Starts at the second card, so the main card's tree copy is not touched. run_window hands these
// tree_dev copies to the downstream stages, so the upload has to precede a tree window. With no
// further card it does nothing and succeeds.
bool Session::upload_far_trees(const kernels::DraftTree& t, std::string& error) {
  SessionCard* c = card.next;
  for (Model* m = model_->next_part; m != nullptr && c != nullptr; m = m->next_part, c = c->next) {
    core::DeviceScope on(c->device >= 0 ? c->device : m->device);
    // A pageable source: the copy is staged before the call returns.
    if (!c->tree_dev || cudaMemcpyAsync(c->tree_dev, &t, sizeof t, cudaMemcpyHostToDevice, c->stream) != cudaSuccess) {
      cudaGetLastError();
      error = model_->settings.name + ": copying the tree to a layer-split card failed";
      return false;
    }
  }
  return true;
}

}  // namespace trevik::dense
