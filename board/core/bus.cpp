/*
 * Routes memory accesses to host memory, to devices or to a bad-access report, and keeps the page
 * tables that let the core reach plain memory directly. Regions are registered first; commit()
 * then sorts the devices, rejects overlaps and fills the tables. Later changes to watches or to a
 * switchable memory go through refresh(), which zeroes a page's entry when its accesses must come
 * here to load() or store(). Writes are announced through storing() or host_wrote(), so that
 * decoded code is dropped and tracked pages are marked for collect().
 */
#include "core/bus.h"
#include "core/hex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vb {

namespace {
constexpr unsigned kBits = PageTables::kPageBits;
}

// The bus keeps the host pointer without owning it; the buffer must outlive the bus.
void Bus::add_ram(const std::string& name, std::uint32_t base, std::uint32_t size,
                  std::uint8_t* host) {
  memories_.push_back({name, base, size, host, true, {}});
}

// Not writable, so refresh() leaves the write entry zero and stores arrive in store(), which calls
// on_write.
void Bus::add_rom(const std::string& name, std::uint32_t base, std::uint32_t size,
                  std::uint8_t* host, RomWrite on_write) {
  memories_.push_back({name, base, size, host, false, std::move(on_write)});
}

// Returns the region's index in memories_, the handle set_direct() takes. It stays valid because
// regions are only ever appended.
int Bus::add_switchable(const std::string& name, std::uint32_t base, std::uint32_t size,
                        std::uint8_t* host, bool writable, bool direct) {
  memories_.push_back({name, base, size, host, writable, {}});
  Memory& m = memories_.back();
  m.switchable = true;
  m.direct = direct;
  return int(memories_.size() - 1);
}

void Bus::add_device(Device* dev, std::uint32_t base, std::uint32_t size, DeviceOptions options) {
  // The options live on the heap so that the pointer decode() hands out survives commit() moving
  // the ranges as it sorts.
  devices_.push_back({base, base + size, dev, std::make_unique<DeviceOptions>(std::move(options))});
}

void Bus::commit() {
  std::sort(devices_.begin(), devices_.end(),
            [](const Range& a, const Range& b) { return a.begin < b.begin; });
  // After sorting, comparing neighbours is enough to find any overlap. Ends are exclusive: a
  // device at 0x01D00000 of size 0x4000 may be followed by one at 0x01D04000. Devices are not
  // compared with memories, since a switchable memory shares its addresses with its device.
  for (std::size_t i = 1; i < devices_.size(); ++i)
    if (devices_[i].begin < devices_[i - 1].end)
      throw std::logic_error(std::string("bus: ") + devices_[i].dev->name() + " overlaps " +
                             devices_[i - 1].dev->name());
  for (std::size_t i = 0; i < memories_.size(); ++i) {
    const Memory& m = memories_[i];
    // OR-ing base and size lets one mask test both for page alignment.
    if ((m.base | m.size) & (PageTables::kPageSize - 1))
      throw std::logic_error("bus: memory region " + m.name + " is not in whole pages");
    for (std::size_t j = 0; j < i; ++j)
      if (m.base < memories_[j].base + memories_[j].size && memories_[j].base < m.base + m.size)
        throw std::logic_error("bus: memory region " + m.name + " overlaps another");
    refresh(m.base, m.base + m.size);
  }
  committed_ = true;
}

// The unsigned subtraction checks both bounds at once. For a base of 0x0C000000, address
// 0x0C000010 gives 0x10, while 0x0BFFFFFF wraps to 0xFFFFFFFF and fails against the size.
const Bus::Memory* Bus::memory_at(std::uint32_t addr) const {
  for (const Memory& m : memories_)
    if (addr - m.base < m.size) return &m;
  return nullptr;
}

void Bus::refresh(std::uint32_t page) {
  std::uint32_t addr = page << kBits;
  const Memory* m = memory_at(addr);
  std::uintptr_t h = 0;
  // The entry is a bias, so host address = entry + guest address. With host memory at 0x10000000
  // and a base of 0x0C000000 it is 0x04000000, and guest 0x0C000010 lands on 0x10000010.
  if (m && m->direct) h = reinterpret_cast<std::uintptr_t>(m->host) - std::uintptr_t(m->base);
  bool rw = false, ww = false;
  if (watched_pages_.count(page))
    for (const auto& [id, w] : watches_)
      if (w.begin < addr + PageTables::kPageSize && addr < w.end)
        (w.access == Access::Read ? rw : ww) = true;
  // A watch blocks only its own kind of access on the page. Fetches are not watched, so exec keeps
  // the direct entry.
  pages_.read[page] = rw ? 0 : h;
  pages_.exec[page] = h;
  pages_.write[page] = m && m->writable && !ww ? h : 0;
  // Only the tracking flags are settled here; kCode is left alone.
  if (tracked_.count(page))
    pages_.flags[page] |= PageTables::kTracked;
  else
    pages_.flags[page] &= std::uint8_t(~(PageTables::kTracked | PageTables::kDirty));
}

void Bus::refresh(std::uint32_t begin, std::uint32_t end) {
  // Begin is rounded down so a partly covered page is included, and the counter is 64 bits wide so
  // a range ending in the last page stops instead of wrapping to 0.
  for (std::uint64_t a = begin & ~(PageTables::kPageSize - 1); a < end; a += PageTables::kPageSize)
    refresh(std::uint32_t(a >> kBits));
}

void Bus::set_direct(int region, bool direct) {
  Memory& m = memories_[std::size_t(region)];
  if (m.direct == direct) return;
  m.direct = direct;
  // Before commit() only the flag is recorded, as the tables are yet to be built.
  if (!committed_) return;
  // Told before the tables change, and only when an instruction is making the access;
  // keep_fetched() is its counterpart after the invalidation.
  if (cpu_ && client_.access_pc_known()) cpu_->fetched_ahead(m.base, m.base + m.size);
  refresh(m.base, m.base + m.size);
  if (cpu_) {
    cpu_->invalidate(m.base, m.base + m.size);
    if (client_.access_pc_known()) cpu_->keep_fetched();
  }
  // Called last, so the callback sees the tables already switched.
  if (direct && on_direct) on_direct(region);
}

Bus::Mapping Bus::decode(std::uint32_t addr) const {
  // Finds the first device starting beyond addr; the one before it is the only candidate, and its
  // end decides. This relies on the order commit() sets up.
  auto it = std::upper_bound(devices_.begin(), devices_.end(), addr,
                             [](std::uint32_t a, const Range& r) { return a < r.begin; });
  if (it == devices_.begin()) return {};
  --it;
  if (addr >= it->end) return {};
  return {it->dev, it->begin, it->options.get()};
}

std::uint8_t* Bus::host(std::uint32_t addr, std::uint32_t len) const {
  // The whole range must lie in one region. The sums are 64-bit so that a range near the top
  // cannot wrap, and `direct` is ignored, so the bytes are reachable even while a device has the
  // memory.
  for (const Memory& m : memories_)
    if (addr >= m.base && std::uint64_t(addr) + len <= std::uint64_t(m.base) + m.size)
      return m.host + (addr - m.base);
  return nullptr;
}

// --- The slow path ---

bool Bus::fire(Access a, std::uint32_t addr, unsigned size, std::uint64_t v) {
  if (watched_pages_.empty() || !watched_pages_.count(addr >> kBits)) return false;
  // A callback may remove watches (gdb's teardown): go by id.
  std::vector<int> hit;
  for (const auto& [id, w] : watches_)
    if (w.access == a && addr < w.end && addr + size > w.begin) hit.push_back(id);
  for (int id : hit) {
    auto it = watches_.find(id);
    if (it == watches_.end()) continue;
    // Copied because the callback may remove its own watch, which would destroy the stored
    // function while it runs.
    WatchFn cb = it->second.cb;
    client_.watched([&] { cb(addr, size, v); });
    // Once the core is abandoning the instruction, the remaining watches are not called and the
    // caller must not carry out the access.
    if (cpu_ && cpu_->aborting()) return true;
  }
  return false;
}

std::uint32_t Bus::load(std::uint32_t addr, unsigned size) {
  const Memory* m = memory_at(addr);
  std::uint32_t v = 0;
  bool direct = m && m->direct;
  // Read before the watches fire so they see the value. For a device they get 0, because its read
  // has not happened yet.
  if (direct) std::memcpy(&v, m->host + (addr - m->base), size);
  if (fire(Access::Read, addr, size, v)) return 0;
  if (direct) return v;
  return client_.io_read(addr, size);
}

void Bus::store(std::uint32_t addr, unsigned size, std::uint32_t v) {
  // Fires before anything is written, so a callback still finds the old contents and an abandoned
  // store leaves memory unchanged.
  if (fire(Access::Write, addr, size, v)) return;
  const Memory* m = memory_at(addr);
  if (m && m->direct && m->writable) {
    // Must precede the copy: the core hears of a store into decoded code while the old bytes are
    // still there.
    storing(addr, size);
    std::memcpy(m->host + (addr - m->base), &v, size);
    return;
  }
  // Read-only memory with no device over it: on_write decides, and a missing handler or a false
  // result is reported. If a device shares the address, the store falls through to it.
  if (m && m->direct && !decode(addr).dev) {
    if (!m->on_write || !m->on_write(addr - m->base, size, v)) bad_access("write", addr, size, v);
    return;
  }
  client_.io_write(addr, size, v);
}

// Looks only at the page holding addr, so one store must not cross a page.
void Bus::storing(std::uint32_t addr, unsigned size) {
  std::uint32_t page = addr >> kBits;
  std::uint8_t f = pages_.flags[page];
  if ((f & PageTables::kCode) && cpu_) cpu_->storing_to_code(addr, size);
  // True only for a tracked page not yet marked, which keeps repeated stores away from the set.
  if ((f & (PageTables::kTracked | PageTables::kDirty)) == PageTables::kTracked) mark_dirty(page);
}

// kDirty set only while the page is in dirty_: the set is looked at once
// per page between collections, not on every store.
void Bus::mark_dirty(std::uint32_t page) {
  dirty_.insert(page);
  pages_.flags[page] |= PageTables::kDirty;
}

void Bus::host_wrote(std::uint32_t begin, std::uint32_t end) {
  bool code = false;
  for (std::uint64_t a = begin & ~(PageTables::kPageSize - 1); a < end;
       a += PageTables::kPageSize) {
    std::uint32_t page = std::uint32_t(a >> kBits);
    std::uint8_t f = pages_.flags[page];
    code |= (f & PageTables::kCode) != 0;
    if (f & PageTables::kTracked) mark_dirty(page);
  }
  // One call for the whole range is enough, and it is skipped when no page in it holds decoded
  // code.
  if (code && cpu_) cpu_->invalidate(begin, end);
}

// --- Watches ---

int Bus::watch(Access a, std::uint32_t begin, std::uint32_t end, WatchFn cb) {
  // Ids count up and are not handed out again, so a stale one can't remove somebody else's watch.
  int id = next_watch_++;
  watches_[id] = Watch{id, a, begin, end, std::move(cb)};
  if (a == Access::Read) ++read_watches_;
  // end is exclusive, hence end - 1 for the last page; the end > begin test keeps an empty range
  // from counting any. A watch across a page boundary is counted on both pages.
  for (std::uint64_t p = begin >> kBits; p <= std::uint64_t(end - 1) >> kBits && end > begin; ++p)
    ++watched_pages_[std::uint32_t(p)];
  refresh(begin, end);
  return id;
}

void Bus::unwatch(int id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  // Moved out before the erase, as its range is still needed for the page counts and the refresh.
  Watch w = std::move(it->second);
  watches_.erase(it);
  if (w.access == Access::Read) --read_watches_;
  for (std::uint64_t p = w.begin >> kBits;
       p <= std::uint64_t(w.end - 1) >> kBits && w.end > w.begin; ++p) {
    auto pit = watched_pages_.find(std::uint32_t(p));
    if (pit != watched_pages_.end() && --pit->second == 0) watched_pages_.erase(pit);
  }
  // Comes after the counts drop, so pages with no other watch get their direct entries back.
  refresh(w.begin, w.end);
}

// Calls the watches directly, without client_.watched() or the abort test, since no CPU
// instruction is behind these accesses.
void Bus::master_access(Access a, std::uint32_t addr, unsigned size, std::uint32_t value) {
  if (watches_.empty()) return;
  // A callback may remove watches (gdb's teardown): go by id.
  std::vector<int> hit;
  for (const auto& [id, w] : watches_)
    if (w.access == a && std::uint64_t(addr) + size > w.begin && addr < w.end) hit.push_back(id);
  for (int id : hit) {
    auto it = watches_.find(id);
    if (it != watches_.end()) it->second.cb(addr, size, value);
  }
}

bool Bus::write_watched(std::uint32_t begin, std::uint32_t end) const {
  for (const auto& [id, w] : watches_)
    if (w.access == Access::Write && end > w.begin && begin < w.end) return true;
  return false;
}

bool Bus::read_watched(std::uint32_t begin, std::uint32_t end) const {
  // The count spares the walk over all watches when none is for reads.
  if (!read_watches_) return false;
  for (const auto& [id, w] : watches_)
    if (w.access == Access::Read && end > w.begin && begin < w.end) return true;
  return false;
}

// --- Tracked stores ---

void Bus::track(std::uint32_t begin, std::uint32_t end) {
  for (std::uint64_t a = begin & ~(PageTables::kPageSize - 1); a < end;
       a += PageTables::kPageSize) {
    std::uint32_t page = std::uint32_t(a >> kBits);
    pages_.flags[page] |= PageTables::kTracked;
    // Tracking a page again does not mark it, so marks already collected stay collected.
    if (tracked_.insert(page).second) mark_dirty(page);  // new pages count as written
  }
}

// Reports whether the range may have been written since the last call, and clears the marks. After
// track() the first call gives true, the next false, and a store makes it true again. An untracked
// page ends the walk at once, leaving the marks of later pages in place.
bool Bus::collect(std::uint32_t begin, std::uint32_t end) {
  bool any = false;
  for (std::uint64_t a = begin & ~(PageTables::kPageSize - 1); a < end;
       a += PageTables::kPageSize) {
    std::uint32_t page = std::uint32_t(a >> kBits);
    if (!tracked_.count(page)) return true;  // untracked: may have changed
    any |= dirty_.erase(page) != 0;
    // Has to go together with the erase: with kDirty left set, storing() would never mark the page
    // again.
    pages_.flags[page] &= std::uint8_t(~PageTables::kDirty);
  }
  return any;
}

void Bus::bad_access(const char* what, std::uint32_t addr, unsigned size,
                     std::optional<std::uint32_t> value) {
  std::uint32_t at = 0;
  bool pc = client_.access_pc(at);
  // Each instruction (or the host) is reported with its first few data
  // addresses; a loop over a range is one site, not hundreds of lines.
  std::uint64_t key = pc ? at : ~std::uint64_t(0);  // the host is a site of its own
  auto site = sites_.find(key);
  if (site == sites_.end()) {
    // With 200 sites of 4 addresses each, at most 800 messages are ever produced; the rest only
    // raise suppressed_.
    if (sites_.size() >= kMaxSites) {
      ++suppressed_;
      return;
    }
    site = sites_.emplace(key, Site{}).first;
  }
  Site& s = site->second;
  for (std::uint32_t a : s.addrs)
    if (a == addr) {
      ++suppressed_;
      return;
    }
  if (s.addrs.size() >= kAddrsPerSite) {
    ++suppressed_;
    return;
  }
  s.addrs.push_back(addr);
  Mapping m = decode(addr);
  // Size is shown in bits, so a 4-byte write reads "write32 at".
  std::string msg = std::string("bad access: ") + what + std::to_string(size * 8) + " at " +
                    hex(addr) +
                    (m.dev ? std::string(" (") + m.dev->name() + " refuses it)"
                           : std::string(" (no device answers)"));
  msg += pc ? ", PC " + (where_ ? where_(at) : hex(at)) : ", from the host";
  if (value) msg += ", value " + hex(*value);
  // Added to the fourth and last message of a site, so the reader knows why it goes quiet.
  if (s.addrs.size() == kAddrsPerSite) msg += "; more from this instruction are counted, not shown";
  // True only for the first address of the 200th site, so this notice appears once.
  if (sites_.size() == kMaxSites && s.addrs.size() == 1)
    msg += "; bad accesses from other instructions are counted, not shown";
  if (warn_) warn_(msg);
}

std::string Bus::suppressed_summary() const {
  // An empty string tells the caller there is nothing to add.
  if (!suppressed_) return {};
  return std::to_string(suppressed_) + " more bad access" +
         (suppressed_ == 1 ? " was" : "es were") +
         " not shown (repeats at the instructions reported, or past " + std::to_string(kMaxSites) +
         " instructions)";
}

}  // namespace vb
