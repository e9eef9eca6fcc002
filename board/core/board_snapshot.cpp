// The board's side of snapshots: the CPU through its register interface,
// time and the console, the machine's models, and the memories by page.
#include <cstring>

#include "core/board.h"
#include "core/files.h"
#include "core/snapshot.h"

namespace vb {

namespace {

// Cap handed to read_file, so load_snapshot turns down an oversized file before any decoding: 64u
// << 20 is 67,108,864 bytes.
constexpr std::size_t kMaxSnapshotFile = 64u << 20;  // the memories are 10 MB
constexpr std::size_t kMaxConsole = std::size_t(1) << 30;

// Modes with banked registers: System (the User bank), then FIQ, IRQ,
// Supervisor, Abort and Undefined.
constexpr std::uint32_t kModes[] = {0x1F, 0x11, 0x12, 0x13, 0x17, 0x1B};

// Takes the low five bits of a CPSR. User mode, 0x10, is accepted here yet absent from kModes,
// because it shares all its registers with System and has no SPSR, so walking System already
// covers it.
bool valid_mode(std::uint32_t m) {
  return m == 0x10 || m == 0x11 || m == 0x12 || m == 0x13 || m == 0x17 || m == 0x1B || m == 0x1F;
}

// Chains the hash: the running value goes in as the seed and comes back in h, so the order of the
// mix calls is part of the result.
void mix(std::uint64_t& h, const void* p, std::size_t n) { h = fnv1a(p, n, h); }
template <class T>
void mix(std::uint64_t& h, const T& v) {
  // Hashes the object's raw bytes, so T must be a plain value without padding or pointers;
  // otherwise equal inputs could hash differently from run to run.
  mix(h, &v, sizeof v);
}

}  // namespace

// A CPSR write switches the banks, so walking the modes reaches every
// banked register and SPSR through the same interface the debugger uses.
void Board::models(StateIo& io) {
  // One routine both saves and loads: each io(x) either writes x out or replaces it, so the order
  // of the calls is the snapshot's format. Moving, adding or dropping one changes the layout for
  // both directions.
  io.tag("cpu");
  std::uint32_t cpsr = reg(Reg::Cpsr);
  io(cpsr);
  // Checked before the first set_reg, so a bad mode is caught while the core's registers are still
  // untouched.
  io.check(valid_mode(cpsr & 0x1F), "a processor mode the ARM7TDMI does not have");
  // These are held in locals and, on a load, written back only after the bank walk is over and the
  // final CPSR is in place.
  std::uint32_t shared[9];  // r0..r7 and the PC
  for (int r = 0; r < 8; ++r) shared[r] = reg(Reg(r));
  shared[8] = reg(Reg::Pc);
  for (auto& v : shared) io(v);
  for (std::uint32_t mode : kModes) {
    // Only the mode bits change; the flags and interrupt masks of cpsr are kept. This happens when
    // saving too, since a bank can be read only while its mode is selected.
    set_reg(Reg::Cpsr, (cpsr & ~0x1Fu) | mode);
    // FIQ banks r8 to r14, and System reaches the r8 to r12 that the other modes share, so both
    // start at 8. The rest bank only r13 and r14. That makes 7 + 8 + 4 * 3 = 27 words with the
    // SPSRs, and 37 with the CPSR, r0 to r7 and the PC.
    int first = mode == 0x1F || mode == 0x11 ? 8 : 13;
    for (int r = first; r <= 14; ++r) {
      std::uint32_t v = reg(Reg(r));
      io(v);
      if (io.loading()) set_reg(Reg(r), v);
    }
    // System has no SPSR, so nothing is stored for it.
    if (mode != 0x1F) {
      std::uint32_t v = reg(Reg::Spsr);
      io(v);
      if (io.loading()) set_reg(Reg::Spsr, v);
    }
  }
  // Ends the walk, which left the core in Undefined mode. A save needs this as much as a load, or
  // taking a snapshot would change the running program's mode.
  set_reg(Reg::Cpsr, cpsr);
  if (io.loading()) {
    for (int r = 0; r < 8; ++r) set_reg(Reg(r), shared[r]);
    set_reg(Reg::Pc, shared[8]);
  }

  io.tag("time");
  // On a save these are the clock's values. On a load they are overwritten from the snapshot and
  // reach time_ only at the end, once every model has accepted its state.
  Time now = time_.slice_start();
  std::uint64_t insns = time_.instructions(), skipped = time_.skipped();
  io(now);
  io(insns);
  io(skipped);
  io.check(skipped <= insns, "more skipped instructions than instructions");
  io(power_on_at_);
  io.check(power_on_at_ <= now, "a power-on after the present");
  io(halted_);
  io(reset_request_);
  io(at_power_on_);
  io.str(console_, kMaxConsole);
  machine_->state(io);
  io.tag("timing");
  // Runs before timing_.state, so that the timing state held in the snapshot is applied last, over
  // whatever this recalculates.
  if (io.loading()) memory_timing_changed();  // from the registers just loaded
  timing_.state(io);
  if (io.loading()) {
    time_.set_time(now);
    time_.restore_counts(insns, skipped);
  }
  // What loop skipping learnt and the core's fetch shortcut start afresh on
  // both sides of a snapshot, so a run continued from one is the run itself.
  skip_.forget();
  cpu_.forget_fetch();
}

// Copies the board into a BoardState. Pages are immutable and held by shared pointer, so a series
// of snapshots passing the previous one as `before` pays only for pages that changed. It isn't a
// pure read: models() walks the CPSR and drops the skip and fetch state.
BoardState Board::capture(const BoardState* before) {
  BoardState s;
  StateIo io(s.models);
  models(io);
  s.instructions = instructions();
  s.time_ps = now();
  static const auto zeros =
      std::make_shared<const std::vector<std::uint8_t>>(MemoryPages::kPage, 0);
  static const auto ones =
      std::make_shared<const std::vector<std::uint8_t>>(MemoryPages::kPage, 0xFF);
  const auto& mems = bus_.memories();
  for (std::size_t i = 0; i < mems.size(); ++i) {
    const Bus::Memory& m = mems[i];
    MemoryPages mp{m.name, m.base, m.size, {}};
    // The earlier snapshot is used only where the region at the same index has the same name and
    // size; the equal size is what keeps old->pages[k] in range.
    const MemoryPages* old = before && i < before->memories.size() &&
                                     before->memories[i].name == m.name &&
                                     before->memories[i].size == m.size
                                 ? &before->memories[i]
                                 : nullptr;
    for (std::uint32_t off = 0; off < m.size; off += MemoryPages::kPage) {
      const std::uint8_t* p = m.host + off;
      std::size_t k = off / MemoryPages::kPage;
      // Tried first, so an unchanged page costs one comparison and keeps its pointer, whether it
      // was private or one of the shared fills.
      if (old && std::memcmp(old->pages[k]->data(), p, MemoryPages::kPage) == 0) {
        mp.pages.push_back(old->pages[k]);
        continue;
      }
      // Erased and never-written pages, most of the memories, are shared by all.
      if (p[0] == 0 && std::memcmp(zeros->data(), p, MemoryPages::kPage) == 0) {
        mp.pages.push_back(zeros);
        continue;
      }
      if (p[0] == 0xFF && std::memcmp(ones->data(), p, MemoryPages::kPage) == 0) {
        mp.pages.push_back(ones);
        continue;
      }
      mp.pages.push_back(
          std::make_shared<const std::vector<std::uint8_t>>(p, p + MemoryPages::kPage));
      // Counts only pages copied here, not shared ones. With two changed pages, own_bytes ends as
      // 2 * kPage plus the size of the models.
      s.own_bytes += MemoryPages::kPage;
    }
    s.memories.push_back(std::move(mp));
  }
  s.own_bytes += s.models.size();
  return s;
}

bool Board::restore(const BoardState& s, std::string& error) {
  const auto& mems = bus_.memories();
  bool same = s.memories.size() == mems.size();
  // Order matters as well as content, since regions are matched by index. The page count is
  // checked too, because the copy loop below indexes pages by offset without a further test.
  for (std::size_t i = 0; same && i < mems.size(); ++i)
    same = s.memories[i].name == mems[i].name && s.memories[i].base == mems[i].base &&
           s.memories[i].size == mems[i].size &&
           s.memories[i].pages.size() * MemoryPages::kPage == mems[i].size;
  if (!same) {
    error = "the snapshot's memories are not this board's";
    return false;
  }
  // The models first: a value one refuses leaves the memories untouched,
  // and the models are put back from what they held.
  std::vector<std::uint8_t> backup;
  {
    StateIo io(backup);
    models(io);
  }
  try {
    StateIo io(s.models.data(), s.models.size());
    models(io);
    // Leftover bytes mean the models read less than was saved, so the load is refused even though
    // each of them accepted its part.
    if (io.left()) throw SnapshotError("bytes after the last model");
  } catch (const SnapshotError& e) {
    // Some models may already hold new state when another refuses, so all of them are reloaded
    // from the backup taken just before.
    StateIo back(backup.data(), backup.size());
    models(back);
    error = std::string("the snapshot is damaged: ") + e.what();
    return false;
  }
  for (std::size_t i = 0; i < mems.size(); ++i) {
    const Bus::Memory& m = mems[i];
    for (std::uint32_t off = 0; off < m.size; off += MemoryPages::kPage) {
      const auto& page = *s.memories[i].pages[off / MemoryPages::kPage];
      std::uint8_t* p = m.host + off;
      // Equal pages are skipped, which spares the decoded code and the dirty marks of everything
      // that did not change.
      if (std::memcmp(p, page.data(), MemoryPages::kPage) == 0) continue;
      std::memcpy(p, page.data(), MemoryPages::kPage);
      // The copy bypasses the bus, so it must be told: this drops code decoded from the old bytes
      // and marks tracked pages as written.
      bus_.host_wrote(m.base + off, m.base + off + MemoryPages::kPage);
    }
  }
  // Breakpoint state belongs to the execution that was just replaced, so it is cleared before the
  // lines and the schedule are worked out again from the restored models. The listeners come last
  // and see the finished board at its new time.
  bp_hit_.reset();
  skip_bp_.reset();
  refresh_lines();
  time_.recompute();
  for (auto& l : restore_listeners_) l(now());
  return true;
}

// Hashes what the board was started with, not its current state, so it stays the same while the
// program runs. cycles_per_insn is returned as a field of its own and is not part of the hash.
SnapshotIdentity Board::identity() const {
  std::uint64_t h = 0xCBF29CE484222325ull;
  mix(h, opts_.boot);
  // Unwrapped first, since the raw bytes of an optional can include padding and, when unset,
  // indeterminate contents.
  std::uint32_t entry = opts_.entry.value_or(0);
  mix(h, entry);
  for (const auto& sec : image_.sections()) {
    mix(h, sec.addr);
    mix(h, sec.load_addr);
    mix(h, sec.size);
    mix(h, sec.zero);
    mix(h, sec.bytes.data(), sec.bytes.size());
  }
  for (const auto& a : assets_) {
    mix(h, a.addr);
    mix(h, a.bytes.data(), a.bytes.size());
  }
  for (const auto& l : raw_) {
    mix(h, l.addr);
    mix(h, l.bytes.data(), l.bytes.size());
  }
  mix(h, flash_image_.data(), flash_image_.size());
  return {"S3CEV40", h, opts_.cycles_per_insn};
}

bool Board::save_snapshot(const std::string& path, std::string& error) {
  std::vector<std::uint8_t> bytes = encode_snapshot(identity(), capture());
  // A view, not a copy, so bytes has to stay alive until write_file returns.
  std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return write_file(path, all, error, "the snapshot");
}

bool Board::load_snapshot(const std::string& path, std::string& error) {
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (!read_file(path, kMaxSnapshotFile, bytes, why)) {
    error = "cannot read the snapshot '" + path + "': " + why + "; the board is left as it was";
    return false;
  }
  BoardState s;
  // The short circuit keeps restore from seeing a half-decoded state. Decoding fills only the
  // local s, and restore undoes its own model changes on failure, which is what lets the message
  // say the board is as it was.
  if (!decode_snapshot(bytes.data(), bytes.size(), identity(), s, why) || !restore(s, why)) {
    error = "'" + path + "': " + why + "; the board is left as it was";
    return false;
  }
  return true;
}

}  // namespace vb
