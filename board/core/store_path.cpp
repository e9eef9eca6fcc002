#include "core/store_path.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#if VBOARD_STORE_PATH
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace vb {

namespace {
thread_local StorePath* t_running = nullptr;
}

StorePath::Running::Running(StorePath& p) : prev_(t_running) { t_running = &p; }
StorePath::Running::~Running() { t_running = prev_; }

#if VBOARD_STORE_PATH

// The library's own entry points, resolved past ours.
namespace {

struct PageCollection {
  int unused;
} g_no_collection;  // handed back for stores handled here

template <class F>
F next(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (!f) {
    std::fprintf(stderr, "vboard: libunicorn lacks %s; reinstall libunicorn2\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(f);
}

constexpr int kPageWrite = 2;  // the library's PAGE_WRITE

}  // namespace

// Unicorn 2.0.1's internal functions for the ARM target (QEMU 5.0 with the
// handle added), as the library calls them through its PLT.
extern "C" {
void tlb_set_dirty_arm(void* cpu, std::uint32_t vaddr);
void tlb_flush_page_arm(void* cpu, std::uint32_t vaddr);
void tlb_flush_arm(void* cpu);

void* tb_gen_code_arm(void* cpu, std::uint32_t pc, std::uint32_t cs_base, std::uint32_t flags,
                      int cflags);
void tlb_set_page_with_attrs_arm(void* cpu, std::uint32_t vaddr, std::uint64_t paddr,
                                 std::uint32_t attrs, int prot, int mmu_idx, std::uint32_t size);
void* page_collection_lock_arm(uc_struct* uc, std::uint64_t start, std::uint64_t end);
void page_collection_unlock_arm(void* pages);
void tb_invalidate_phys_page_fast_arm(uc_struct* uc, void* pages, std::uint64_t start, int len,
                                      std::uintptr_t retaddr);
void tb_invalidate_phys_range_arm(uc_struct*, std::uint64_t, std::uint64_t);
void tb_invalidate_phys_page_range_arm(uc_struct*, std::uint64_t, std::uint64_t);
}

struct StorePath::Hooks {
  // A block was translated: its bytes hold code from now on.
  static void translated(StorePath& p, void* cpu, const void* tb) {
    if (cpu != p.cpu_) return;
    // TranslationBlock: pc (target_ulong) at 0, size (uint16_t) at 12.
    std::uint32_t pc;
    std::uint16_t size;
    std::memcpy(&pc, tb, 4);
    std::memcpy(&size, static_cast<const char*>(tb) + 12, 2);
    p.mark_code(pc, size);
  }
  static void filled(StorePath& p, void* cpu, std::uint32_t vaddr, std::uint64_t paddr, int prot,
                     std::uint32_t size) {
    if (p.calibrating_) {
      p.cpu_ = cpu;
      p.calibrated_cpu_ = true;
      return;
    }
    if (!p.fast_ || cpu != p.cpu_ || !(prot & kPageWrite)) return;
    if (vaddr != paddr) {
      // The guest turned an MMU on: the map is by physical page, the blocks
      // by virtual address. Back to the library's own path for good.
      p.fast_ = false;
      p.mmu_seen_ = true;
      tlb_flush_arm(cpu);
      return;
    }
    if (!p.in_ram(vaddr) || size != (1u << kPageBits)) return;
    if (p.page_[(vaddr - p.base_) >> kPageBits] & (kCode | kArmed)) return;
    tlb_set_dirty_arm(cpu, vaddr);  // stores to it run inline
  }
  // True when the check is handled here.
  static bool lock(StorePath& p, uc_struct* uc, std::uint64_t start, std::uint64_t end,
                   std::uintptr_t ra) {
    if (p.uc_ != uc) return false;
    if (p.calibrating_) {
      p.ram_offset_ = start;
      p.calibrated_ram_ = true;
      return false;
    }
    if (!p.fast_) return false;
    // The library's range invalidations (host writes) go their own way;
    // only the store helpers' checks are handled here.
    const auto r1 = reinterpret_cast<std::uintptr_t>(&tb_invalidate_phys_range_arm);
    const auto r2 = reinterpret_cast<std::uintptr_t>(&tb_invalidate_phys_page_range_arm);
    if (ra - r1 < 0x200 || ra - r2 < 0x200) return false;
    const std::uint64_t off = start - p.ram_offset_, len = end - start;
    if (off >= p.size_ || !len || len > 8 || off + len > p.size_) return false;
    stored(p, p.base_ + std::uint32_t(off), std::uint32_t(len));
    return true;
  }
  // A guest store of `len` bytes at `a` reached the library's code check.
  static void stored(StorePath& p, std::uint32_t a, std::uint32_t len) {
    const std::uint32_t first = (a - p.base_) >> kPageBits,
                        last = (a + len - 1 - p.base_) >> kPageBits;
    for (std::uint32_t pg = first; pg <= last && pg < p.page_.size(); ++pg) {
      std::uint8_t& f = p.page_[pg];
      if (f & kTracked) {
        f |= kWritten;
        if (f & kArmed) {
          f &= std::uint8_t(~kArmed);
          if (!(f & kCode)) tlb_set_dirty_arm(p.cpu_, p.base_ + (pg << kPageBits));
        }
      }
    }
    if (!(p.page_[first] & kCode) && !(p.page_[last] & kCode)) return;
    if (!p.hits_code(a, len)) return;
    ++p.code_stores_;
    const bool first_one = p.written_.empty();
    Written w{a, len, 0};
    std::memcpy(&w.before, p.host_ + (a - p.base_), len);
    if (p.written_.size() < 1024)
      p.written_.push_back(w);
    else
      p.written_.back() = {p.base_, p.size_, 0};  // too many: drop all of RAM
    if (first_one && p.code_written_cb_) p.code_written_cb_();
  }
};

extern "C" {

void* tb_gen_code_arm(void* cpu, std::uint32_t pc, std::uint32_t cs_base, std::uint32_t flags,
                      int cflags) {
  static const auto real =
      next<void* (*)(void*, std::uint32_t, std::uint32_t, std::uint32_t, int)>("tb_gen_code_arm");
  void* tb = real(cpu, pc, cs_base, flags, cflags);
  if (StorePath* p = t_running; p && tb) StorePath::Hooks::translated(*p, cpu, tb);
  return tb;
}

void tlb_set_page_with_attrs_arm(void* cpu, std::uint32_t vaddr, std::uint64_t paddr,
                                 std::uint32_t attrs, int prot, int mmu_idx, std::uint32_t size) {
  static const auto real =
      next<void (*)(void*, std::uint32_t, std::uint64_t, std::uint32_t, int, int, std::uint32_t)>(
          "tlb_set_page_with_attrs_arm");
  real(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
  if (StorePath* p = t_running) StorePath::Hooks::filled(*p, cpu, vaddr, paddr, prot, size);
}

void* page_collection_lock_arm(uc_struct* uc, std::uint64_t start, std::uint64_t end) {
  static const auto real =
      next<void* (*)(uc_struct*, std::uint64_t, std::uint64_t)>("page_collection_lock_arm");
  if (StorePath* p = t_running) {
    const auto ra = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    if (StorePath::Hooks::lock(*p, uc, start, end, ra)) return &g_no_collection;
  }
  return real(uc, start, end);
}

void page_collection_unlock_arm(void* pages) {
  static const auto real = next<void (*)(void*)>("page_collection_unlock_arm");
  if (pages != &g_no_collection) real(pages);
}

void tb_invalidate_phys_page_fast_arm(uc_struct* uc, void* pages, std::uint64_t start, int len,
                                      std::uintptr_t retaddr) {
  static const auto real = next<void (*)(uc_struct*, void*, std::uint64_t, int, std::uintptr_t)>(
      "tb_invalidate_phys_page_fast_arm");
  if (pages != &g_no_collection) real(uc, pages, start, len, retaddr);
}

}  // extern "C"

#endif  // VBOARD_STORE_PATH

StorePath::StorePath(uc_struct* uc, std::uint32_t base, std::uint32_t size,
                     const std::uint8_t* host, bool enable)
    : uc_(uc),
      base_(base),
      size_(size),
      host_(host),
      page_(size >> kPageBits),
      code_((size / 4 + 63) / 64) {
#if VBOARD_STORE_PATH
  unsigned major = 0, minor = 0;
  if (!enable || uc_version(&major, &minor) !=
                     (UC_API_MAJOR << 24 | UC_API_MINOR << 16 | UC_API_PATCH << 8 | UC_API_EXTRA))
    return;
  // Learn the library's CPU and its address of RAM from one invalidation:
  // it looks the page up through the TLB, then locks the page range.
  {
    Running r(*this);
    calibrating_ = true;
    uc_ctl_remove_cache(uc_, base_, base_ + 4);
    calibrating_ = false;
  }
  fast_ = calibrated_cpu_ && calibrated_ram_;
  if (fast_) tlb_flush_arm(cpu_);
#else
  (void)enable;
#endif
}

StorePath::~StorePath() = default;

void StorePath::mark_code(std::uint32_t pc, std::uint32_t size) {
  if (!size || !in_ram(pc)) return;
  const std::uint32_t end = std::min<std::uint64_t>(std::uint64_t(pc) + size, base_ + size_);
  for (std::uint32_t w = (pc - base_) / 4; w < (end - base_ + 3) / 4; ++w)
    code_[w / 64] |= 1ull << (w % 64);
  for (std::uint32_t pg = (pc - base_) >> kPageBits; pg <= (end - 1 - base_) >> kPageBits; ++pg) {
    if (page_[pg] & kCode) continue;
    page_[pg] |= kCode;
    flush_page(pg);  // stores to it check for code again
  }
}

bool StorePath::hits_code(std::uint32_t a, std::uint32_t len) const {
  for (std::uint32_t w = (a - base_) / 4; w <= (a + len - 1 - base_) / 4; ++w)
    if (code_[w / 64] >> (w % 64) & 1) return true;
  return false;
}

void StorePath::flush_page(std::uint32_t page) {
#if VBOARD_STORE_PATH
  if (fast_) tlb_flush_page_arm(cpu_, base_ + (page << kPageBits));
#else
  (void)page;
#endif
}

unsigned StorePath::drop_written_code() {
  unsigned dropped = 0;
  for (const Written& w : written_) {
    if (w.len <= 8 && std::memcmp(host_ + (w.addr - base_), &w.before, w.len) == 0) continue;
    uc_ctl_remove_cache(uc_, w.addr, w.addr + w.len);
    ++dropped;
  }
  written_.clear();
  // Dropped blocks keep their room in the translation buffer until it is
  // flushed whole. Flushing touches all of it (1 GB resident), so only a
  // program that has patched itself this often pays for it, here between
  // runs rather than inside the library's execution loop when it is full.
  drops_since_flush_ += dropped;
  if (drops_since_flush_ >= 1000000) {
    uc_ctl_flush_tlb(uc_);
    drops_since_flush_ = 0;
  }
  return dropped;
}

void StorePath::track(std::uint32_t begin, std::uint32_t end) {
  if (end <= begin) return;
  begin = std::max(begin, base_);
  end = std::min<std::uint64_t>(end, std::uint64_t(base_) + size_);
  if (tracked_hi_ <= tracked_lo_) {
    tracked_lo_ = begin;
    tracked_hi_ = end;
  } else {
    tracked_lo_ = std::min(tracked_lo_, begin);
    tracked_hi_ = std::max(tracked_hi_, end);
  }
  for (std::uint32_t pg = (begin - base_) >> kPageBits; pg <= (end - 1 - base_) >> kPageBits;
       ++pg) {
    if (page_[pg] & kTracked) continue;
    page_[pg] |= kTracked | kArmed | kWritten;
    flush_page(pg);
  }
}

void StorePath::mark_written(std::uint32_t begin, std::uint32_t end) {
  begin = std::max(begin, base_);
  end = std::min<std::uint64_t>(end, std::uint64_t(base_) + size_);
  if (end <= begin) return;
  for (std::uint32_t pg = (begin - base_) >> kPageBits; pg <= (end - 1 - base_) >> kPageBits; ++pg)
    if (page_[pg] & kTracked) page_[pg] |= kWritten;
}

bool StorePath::collect(std::uint32_t begin, std::uint32_t end) {
  if (!fast_) return true;
  if (end <= begin) return false;
  begin = std::max(begin, base_);
  end = std::min<std::uint64_t>(end, std::uint64_t(base_) + size_);
  bool written = false;
  for (std::uint32_t pg = (begin - base_) >> kPageBits; pg <= (end - 1 - base_) >> kPageBits;
       ++pg) {
    std::uint8_t& f = page_[pg];
    if (!(f & kTracked)) {
      written = true;  // untracked: nothing known
      continue;
    }
    if (f & kWritten) written = true;
    f &= std::uint8_t(~kWritten);
    if (!(f & kArmed)) {
      f |= kArmed;
      flush_page(pg);
    }
  }
  return written;
}

void StorePath::forget_code() {
  for (auto& f : page_) f &= std::uint8_t(~kCode);
  std::fill(code_.begin(), code_.end(), 0);
#if VBOARD_STORE_PATH
  if (fast_) tlb_flush_arm(cpu_);
#endif
}

}  // namespace vb
