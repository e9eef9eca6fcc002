#include "core/spin.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "core/bus.h"
#include "core/cpu.h"
#include "core/scheduler.h"

namespace vb {
namespace {

constexpr std::uint32_t kPc = 15;

struct Regs {
  std::uint32_t defined = 0;  // written unconditionally earlier in the pass
  std::uint32_t written = 0;  // written anywhere in the pass
  std::uint32_t live_in = 0;  // read before any unconditional write
  bool flags_defined = false, flags_written = false, flags_live_in = false;

  void read(std::uint32_t r) {
    if (r != kPc && !(defined >> r & 1)) live_in |= 1u << r;
  }
  void write(std::uint32_t r, bool always) {
    written |= 1u << r;
    if (always) defined |= 1u << r;
  }
  void read_flags() {
    if (!flags_defined) flags_live_in = true;
  }
  void write_flags(bool always) {
    flags_written = true;
    if (always) flags_defined = true;
  }
};

}  // namespace

bool pollable_arm(std::uint32_t in) {
  if (in >> 28 == 0xF) return false;
  const std::uint32_t rd = (in >> 12) & 15;
  if ((in & 0x0FFFFFF0) == 0x012FFF10) return true;  // BX
  if ((in & 0x0E000000) == 0x0A000000) return true;  // B, BL
  const bool load = in & (1u << 20), pre = in & (1u << 24), wb = in & (1u << 21);
  if ((in & 0x0C000000) == 0x04000000)  // LDR/STR word and byte
    return load && pre && !wb && rd != kPc && !((in & (1u << 25)) && (in & (1u << 4)));
  if ((in & 0x0E000090) == 0x00000090 && (in & 0x60))  // LDRH/LDRSB/LDRSH
    return load && pre && !wb && rd != kPc;
  if ((in & 0x0C000000) != 0) return false;           // block transfers, coprocessor, SWI
  if ((in & 0x0E000090) == 0x00000090) return false;  // multiply, swap
  const std::uint32_t op = (in >> 21) & 15;
  const bool s = in & (1u << 20);
  if (op >= 8 && op <= 11) return s;  // compares; without S: MRS, MSR and the like
  return rd != kPc;
}

bool idempotent_arm(const std::uint32_t* code, std::size_t count) {
  Regs g;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t in = code[i], cond = in >> 28;
    if (!pollable_arm(in)) return false;
    bool always = cond == 0xE;
    if (!always) g.read_flags();
    std::uint32_t rn = (in >> 16) & 15, rd = (in >> 12) & 15, rm = in & 15;
    if ((in & 0x0FFFFFF0) == 0x012FFF10) {  // BX
      g.read(rm);
    } else if ((in & 0x0E000000) == 0x0A000000) {  // B, BL
      if (in & (1u << 24)) g.write(14, always);
    } else if ((in & 0x0C000000) == 0x04000000) {  // LDR/STR word and byte
      bool load = in & (1u << 20), pre = in & (1u << 24), wb = in & (1u << 21);
      if (!load || !pre || wb || rd == kPc) return false;
      g.read(rn);
      if (in & (1u << 25)) {
        if (in & (1u << 4)) return false;
        g.read(rm);
      }
      g.write(rd, always);
    } else if ((in & 0x0E000090) == 0x00000090 && (in & 0x60)) {  // LDRH/LDRSB/LDRSH
      bool load = in & (1u << 20), pre = in & (1u << 24), wb = in & (1u << 21);
      if (!load || !pre || wb || rd == kPc) return false;
      g.read(rn);
      if (!(in & (1u << 22))) g.read(rm);
      g.write(rd, always);
    } else if ((in & 0x0C000000) == 0) {                  // data processing
      if ((in & 0x0E000090) == 0x00000090) return false;  // multiply, swap
      std::uint32_t op = (in >> 21) & 15;
      bool s = in & (1u << 20), imm = in & (1u << 25);
      if (op >= 8 && op <= 11 && !s) return false;  // MRS, MSR and the like
      if (op != 13 && op != 15) g.read(rn);
      if (!imm) {
        g.read(rm);
        if (in & (1u << 4)) {
          g.read((in >> 8) & 15);
        } else if (((in >> 5) & 3) == 3 && ((in >> 7) & 31) == 0) {
          g.read_flags();  // RRX
        }
      }
      if (op >= 5 && op <= 7) g.read_flags();  // ADC, SBC, RSC
      if (op < 8 || op > 11) {
        if (rd == kPc) return false;
        g.write(rd, always);
      }
      if (s) g.write_flags(always);
    } else {
      return false;  // block transfers, coprocessor, SWI
    }
  }
  return !(g.live_in & g.written) && !(g.flags_live_in && g.flags_written);
}

bool countdown_arm(const std::uint32_t* code, std::size_t count, Countdown& out) {
  // Word load or store, immediate offset added, no writeback, condition AL.
  auto ldst = [](std::uint32_t in, bool load, unsigned& rt, unsigned& rb, std::uint32_t& off) {
    if ((in & 0xFFF00000) != (load ? 0xE5900000u : 0xE5800000u)) return false;
    rb = (in >> 16) & 15;
    rt = (in >> 12) & 15;
    off = in & 0xFFF;
    return rb != 15 && rt != 15 && rt != rb;
  };
  if (count < 4 || count > 6) return false;
  unsigned rt, rb, t2, b2;
  std::uint32_t off, o2;
  if (!ldst(code[0], true, rt, rb, off)) return false;
  std::uint32_t sub = code[1] & ~0x00100000u;  // SUB or SUBS
  if (sub != (0xE2400001u | rt << 16 | rt << 12)) return false;
  bool subs = code[1] & 0x00100000u;
  if (!ldst(code[2], false, t2, b2, o2) || t2 != rt || b2 != rb || o2 != off) return false;
  std::size_t i = 3;
  if (i < count - 1 && ldst(code[i], true, t2, b2, o2)) {
    if (t2 != rt || b2 != rb || o2 != off) return false;
    ++i;
  }
  if (i < count - 1 && code[i] == (0xE3500000u | rt << 16)) {
    ++i;
  } else if (!subs) {
    return false;
  }
  // bne back to the first instruction
  std::int32_t back = -std::int32_t(i) - 2;
  if (i != count - 1 || code[i] != (0x1A000000u | (std::uint32_t(back) & 0xFFFFFF))) return false;
  out = {rb, off};
  return true;
}

// The delay loop counts a memory word down to 0: run the passes that end
// before the next event (all but the last, which leaves the loop) by
// lowering the word and counting their instructions.
LoopSkipper::BlockInfo& LoopSkipper::find_info(std::uint32_t addr, std::uint32_t size) {
  auto& chunk = chunks_[addr >> kChunkBits];
  if (!chunk) {
    chunk = std::make_unique<BlockInfo[]>(1u << (kChunkBits - 2));
    used_.push_back(addr >> kChunkBits);
  }
  BlockInfo& b = chunk[(addr >> 2) & ((1u << (kChunkBits - 2)) - 1)];
  if (b.size != size) {
    // Another run from here: what the code holds from here on stays known.
    drop_never(addr);
    BlockInfo fresh{size};
    fresh.scanned = b.scanned;
    fresh.unpollable = b.unpollable;
    b = fresh;
  }
  return b;
}

void LoopSkipper::forget() {
  std::fill(std::begin(never_), std::end(never_), 0);
  plain_ = 0;
  for (std::uint32_t c : used_) chunks_[c].reset();
  used_.clear();
  pure_.clear();
}

// The code from `addr` is looked at once, as far as its runs have reached
// (false: it cannot be looked at).
bool LoopSkipper::scan(BlockInfo& info, std::uint32_t addr, std::uint32_t size) {
  const std::uint8_t* mem = bus_.host(addr, size);
  if (!mem || size % 4 || size >= kNone) return false;
  for (std::uint32_t o = info.scanned; o < size; o += 4) {
    std::uint32_t in;
    std::memcpy(&in, mem + o, 4);
    if (!pollable_arm(in)) {
      info.unpollable = std::uint16_t(o);
      break;
    }
  }
  info.scanned = std::uint16_t(size);
  return true;
}

void LoopSkipper::find_countdown(BlockInfo& info, std::uint32_t addr, std::uint32_t size) {
  if (info.countdown) return;
  Countdown c;
  std::uint8_t* mem = bus_.host(addr, size);
  bool ok = mem && size % 4 == 0 && size <= 32;
  std::uint32_t code[8];
  if (ok) {
    std::memcpy(code, mem, size);
    ok = countdown_arm(code, size / 4, c);
  }
  info.countdown = ok ? 2 : 1;
  info.base = std::uint8_t(c.base);
  info.offset = std::uint16_t(c.offset);
}

bool LoopSkipper::skip_countdown(const BlockInfo& info, std::uint32_t addr, std::uint32_t size,
                                 std::uint64_t insns, std::uint64_t cycles) {
  if (cpu_.hook_in(addr, size)) return false;
  const Countdown cd{info.base, info.offset};
  std::uint32_t where = cpu_.reg(Reg(cd.base)) + cd.offset;
  if (bus_.write_watched(where, where + 4)) return false;
  std::uint8_t* word = bus_.host(where, 4);
  if (!word) return false;
  std::uint32_t left;
  std::memcpy(&left, word, 4);
  (void)insns;
  Time entry = time_.counted_time();
  Time target = std::min(time_.next_event(), time_.slice_end());
  if (left < 2 || target <= entry) return true;
  std::uint64_t passes =
      std::min<std::uint64_t>(left - 1, time_.cycles_in(target - entry) / cycles);
  left -= std::uint32_t(passes);
  std::memcpy(word, &left, 4);
  time_.skip(passes * insns, passes * cycles);
  if (observer) observer->skipped(addr, passes * insns);
  return true;
}

// Thumb runs (not classified), runs while skipping is off, a block going
// round on its own already found not skippable and a block that no
// skippable loop can hold only go into the ring. The others are classified:
// a loop that went round twice the same way, without stores, calls or
// register-carried state, and read the same steady values both times, goes
// round the same way until the next device event: count those passes
// without running them.
void LoopSkipper::other_block(std::uint64_t key, std::uint64_t insns, std::uint64_t cycles) {
  const std::uint32_t addr = std::uint32_t(key), size = std::uint32_t(key >> 32) & 0x7FFFFFFF;
  const bool thumb = key >> 63;
  if (observer) observer->ran(addr, thumb, insns);
  if (thumb || !enabled || ((key & Entry::kArm) == plain_ && (last_ & Entry::kArm) == plain_)) {
    push(key, insns, cycles);
    return;
  }
  // Whether no skippable loop can hold it, its entry kept for what follows.
  BlockInfo* chunk = chunks_[addr >> kChunkBits].get();
  BlockInfo* known = chunk ? &chunk[(addr >> 2) & ((1u << (kChunkBits - 2)) - 1)] : nullptr;
  if (known && !(known->size == size && known->in_loop)) {
    if (never(*known, size)) {
      never_[slot(addr)] = key;
      push(key, insns, cycles);
      return;
    }
    if (known->size != size) known = nullptr;
  }
  const std::uint64_t epoch = epoch_, sig = read_sig_;
  // Skipped passes must not pass over a breakpoint, a read watch, or a
  // watched write (the only store a skipped loop makes is a count-down's).
  if (insns && cycles && bus_.read_watches() == 0) {
    BlockInfo& info = known ? *known : this->info(addr, size);
    if (!never_in_loop(info, addr, size) && again(addr))
      go_round(info, addr, size, insns, cycles, epoch, sig);
  }
  ring_[count_ % kRing] = {key, epoch, sig, insns, cycles};
  ++count_;
  last_ = key;
}

void LoopSkipper::go_round(BlockInfo& info, std::uint32_t addr, std::uint32_t size,
                           std::uint64_t insns, std::uint64_t cycles, std::uint64_t epoch,
                           std::uint64_t sig) {
  auto at = [&](unsigned back) -> const Entry& { return ring_[(count_ - back) % kRing]; };
  if (count_ && at(1).addr() == addr && !at(1).thumb()) {
    if (!info.countdown) find_countdown(info, addr, size);
    if (info.countdown == 2 && skip_countdown(info, addr, size, insns, cycles)) return;
  }
  for (unsigned p = 1; p <= 3 && 2 * p <= count_; ++p) {
    const Entry &c2 = at(p), &c1 = at(2 * p);
    if (c2.addr() != addr || c1.addr() != addr || c2.epoch != epoch || c1.epoch != epoch) continue;
    if (c2.size() != size || c1.size() != size) continue;
    if (sig - c2.sig != c2.sig - c1.sig) continue;
    bool same = true;
    for (unsigned j = 1; j < p && same; ++j)
      same = at(j).addr() == at(j + p).addr() && at(j).size() == at(j + p).size() && !at(j).thumb();
    if (!same) continue;
    // One pass: the p runs since this one's last.
    std::uint64_t cycle = 0, pass_insns = 0, key = p;
    for (unsigned j = p; j >= 1; --j) {
      cycle += at(j).cycles;
      pass_insns += at(j).insns;
      key = key * 0x100000001B3ull ^ at(j).addr() ^ (std::uint64_t(at(j).size()) << 40);
    }
    // A block that loops on itself is classified in its own entry.
    std::uint8_t* one = p == 1 ? &info.pure : nullptr;
    bool pure;
    if (one && *one) {
      pure = *one == 2;
    } else if (auto it = pure_.find(key); !one && it != pure_.end()) {
      pure = it->second;
    } else {
      std::vector<std::uint32_t> code;
      bool ok = true;
      for (unsigned j = p; j >= 1 && ok; --j) {
        std::uint8_t* mem = bus_.host(at(j).addr(), at(j).size());
        ok = mem && at(j).size() % 4 == 0;
        for (std::uint32_t o = 0; ok && o < at(j).size(); o += 4) {
          std::uint32_t w;
          std::memcpy(&w, mem + o, 4);
          code.push_back(w);
        }
      }
      pure = ok && idempotent_arm(code.data(), code.size());
      if (one)
        *one = pure ? 2 : 1;
      else
        pure_.emplace(key, pure);
    }
    if (!pure) {
      if (one && info.countdown == 1) {
        plain_ = Entry::key_of(addr, size, false);
      }
      break;
    }
    bool breaks = false;
    for (unsigned j = 1; j <= p; ++j) breaks |= cpu_.hook_in(at(j).addr(), at(j).size());
    if (breaks) break;
    Time entry = time_.counted_time();
    Time target = std::min(time_.next_event(), time_.slice_end());
    if (target > entry) {
      std::uint64_t passes = time_.cycles_in(target - entry) / cycle;
      time_.skip(passes * pass_insns, passes * cycle);
      if (observer) observer->skipped(addr, passes * pass_insns);
    }
    break;
  }
}

}  // namespace vb
