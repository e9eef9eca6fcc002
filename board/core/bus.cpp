#include "core/bus.h"
#include "core/hex.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vb {
struct BusHooks {
  static std::uint64_t read(uc_engine*, std::uint64_t off, unsigned size, void* p) {
    auto* w = static_cast<Bus::Window*>(p);
    w->bus->swallow_.active = false;
    return w->bus->client_.io_read(w->base + std::uint32_t(off), size);
  }
  static void write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* p) {
    auto* w = static_cast<Bus::Window*>(p);
    std::uint32_t addr = w->base + std::uint32_t(off);
    Bus::Swallow& s = w->bus->swallow_;
    if (s.active) {
      s.active = false;
      if (s.addr == addr && s.size == size && s.value == std::uint32_t(v)) return;
    }
    w->bus->client_.io_write(addr, size, std::uint32_t(v));
  }
  // A store to read-only memory: the core has dropped it.
  static bool rom_write(uc_engine*, int, std::uint64_t addr, int size, std::int64_t v, void* p) {
    auto* m = static_cast<Bus::Memory*>(p);
    Bus* bus = m->bus;
    std::uint32_t a = std::uint32_t(addr), off = a - m->base;
    if (off + unsigned(size) > m->size) return false;
    if (bus->decode(a).dev) {
      bus->in_fault_ = true;
      bus->client_.io_write(a, unsigned(size), std::uint32_t(v));
      bus->in_fault_ = false;
      if (!m->direct) bus->swallow_ = {true, a, std::uint32_t(size), std::uint32_t(v)};
    } else if (!m->on_write || !m->on_write(off, unsigned(size), std::uint32_t(v))) {
      bus->bad_access("write", a, unsigned(size), std::uint32_t(v));
    }
    return true;
  }
  static void watch(uc_engine*, int, std::uint64_t addr, int size, std::int64_t v, void* p) {
    auto* w = static_cast<Bus::Watch*>(p);
    w->cb(std::uint32_t(addr), unsigned(size), std::uint64_t(v));
  }
};

void Bus::add_ram(const std::string& name, std::uint32_t base, std::uint32_t size,
                  std::uint8_t* host) {
  memories_.push_back({name, base, size, host, true, {}, this});
}

void Bus::add_rom(const std::string& name, std::uint32_t base, std::uint32_t size,
                  std::uint8_t* host, RomWrite on_write) {
  memories_.push_back({name, base, size, host, false, std::move(on_write), this});
}

int Bus::add_switchable(const std::string& name, std::uint32_t base, std::uint32_t size,
                        std::uint8_t* host, bool writable, bool direct) {
  memories_.push_back({name, base, size, host, writable, {}, this});
  Memory& m = memories_.back();
  m.switchable = true;
  m.direct = m.want_direct = direct;
  return int(memories_.size() - 1);
}

void Bus::map_direct(const Memory& m) {
  if (m.writable)
    cpu_.map_memory(m.base, m.size, Cpu::kRead | Cpu::kWrite | Cpu::kExec, m.host);
  else
    cpu_.map_rom(m.base, m.size, m.host);
}

void Bus::set_direct(int region, bool direct) {
  Memory& m = memories_[std::size_t(region)];
  m.want_direct = direct;
  if (!committed_) {
    m.direct = direct;
    return;
  }
  if (m.direct == direct) return;
  // Inside the store that hands the memory over, the core must meet the
  // device at the very next load, so this one cannot wait. (Going back to
  // direct from within an access to the device could unmap the window the
  // access is in.)
  if (in_fault_ && !direct) {
    cpu_.unmap(m.base, m.size);
    cpu_.map_io(m.base, m.size, BusHooks::read, BusHooks::write, m.window);
    m.direct = false;
    return;
  }
  pending_ = true;
}

void Bus::apply_switches() {
  if (!pending_) return;
  pending_ = false;
  for (std::size_t i = 0; i < memories_.size(); ++i) {
    Memory& m = memories_[i];
    if (!m.switchable || m.direct == m.want_direct) continue;
    cpu_.unmap(m.base, m.size);
    if (m.want_direct)
      map_direct(m);
    else
      cpu_.map_io(m.base, m.size, BusHooks::read, BusHooks::write, m.window);
    m.direct = m.want_direct;
    cpu_.invalidate(m.base, m.base + m.size);
    if (m.direct && on_direct) on_direct(int(i));
  }
}

void Bus::add_device(Device* dev, std::uint32_t base, std::uint32_t size, DeviceOptions options) {
  devices_.push_back({base, base + size, dev, std::make_unique<DeviceOptions>(std::move(options))});
}

void Bus::commit() {
  std::sort(devices_.begin(), devices_.end(),
            [](const Range& a, const Range& b) { return a.begin < b.begin; });
  for (std::size_t i = 1; i < devices_.size(); ++i)
    if (devices_[i].begin < devices_[i - 1].end)
      throw std::logic_error(std::string("bus: ") + devices_[i].dev->name() + " overlaps " +
                             devices_[i - 1].dev->name());
  std::vector<const Memory*> mem;
  for (const Memory& m : memories_) mem.push_back(&m);
  std::sort(mem.begin(), mem.end(),
            [](const Memory* a, const Memory* b) { return a->base < b->base; });
  std::uint64_t at = 0;
  auto window = [&](std::uint64_t end) {
    if (end <= at) return;
    windows_.push_back(std::make_unique<Window>(Window{this, std::uint32_t(at)}));
    cpu_.map_io(std::uint32_t(at), end - at, BusHooks::read, BusHooks::write,
                windows_.back().get());
  };
  for (const Memory* m : mem) {
    if (m->base < at) throw std::logic_error("bus: memory region " + m->name + " overlaps another");
    window(m->base);
    auto* mm = const_cast<Memory*>(m);
    if (m->switchable) {
      windows_.push_back(std::make_unique<Window>(Window{this, m->base}));
      mm->window = windows_.back().get();
    }
    if (!m->direct)
      cpu_.map_io(m->base, m->size, BusHooks::read, BusHooks::write, m->window);
    else
      map_direct(*m);
    // A store to read-only memory never stops the core: the memory's device
    // or write handler takes it, or it is reported.
    if (!m->writable) cpu_.hook_write_faults(m->base, m->base + m->size, BusHooks::rom_write, mm);
    at = std::uint64_t(m->base) + m->size;
  }
  window(0x100000000ull);
  committed_ = true;
}

Bus::Mapping Bus::decode(std::uint32_t addr) const {
  auto it = std::upper_bound(devices_.begin(), devices_.end(), addr,
                             [](std::uint32_t a, const Range& r) { return a < r.begin; });
  if (it == devices_.begin()) return {};
  --it;
  if (addr >= it->end) return {};
  return {it->dev, it->begin, it->options.get()};
}

std::uint8_t* Bus::host(std::uint32_t addr, std::uint32_t len) const {
  for (const Memory& m : memories_)
    if (addr >= m.base && std::uint64_t(addr) + len <= std::uint64_t(m.base) + m.size)
      return m.host + (addr - m.base);
  return nullptr;
}

int Bus::watch(Cpu::Access a, std::uint32_t begin, std::uint32_t end, WatchFn cb) {
  int id = next_watch_++;
  auto w = std::make_unique<Watch>(Watch{this, id, 0, a, begin, end, std::move(cb)});
  w->hook = cpu_.hook_memory(a, begin, end, BusHooks::watch, w.get());
  if (a == Cpu::Access::Read) ++read_watches_;
  watches_[id] = std::move(w);
  return id;
}

void Bus::unwatch(int id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  cpu_.unhook(it->second->hook);
  if (it->second->access == Cpu::Access::Read) --read_watches_;
  watches_.erase(it);
}

void Bus::master_access(Cpu::Access a, std::uint32_t addr, unsigned size, std::uint32_t value) {
  if (watches_.empty()) return;
  // A callback may remove watches (gdb's teardown): go by id.
  std::vector<int> hit;
  for (const auto& [id, w] : watches_)
    if (w->access == a && std::uint64_t(addr) + size > w->begin && addr < w->end) hit.push_back(id);
  for (int id : hit) {
    auto it = watches_.find(id);
    if (it != watches_.end()) it->second->cb(addr, size, value);
  }
}

bool Bus::write_watched(std::uint32_t begin, std::uint32_t end) const {
  for (const auto& [id, w] : watches_)
    if (w->access == Cpu::Access::Write && end > w->begin && begin < w->end) return true;
  return false;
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
  std::string msg = std::string("bad access: ") + what + std::to_string(size * 8) + " at " +
                    hex(addr) +
                    (m.dev ? std::string(" (") + m.dev->name() + " refuses it)"
                           : std::string(" (no device answers)"));
  msg += pc ? ", PC " + (where_ ? where_(at) : hex(at)) : ", from the host";
  if (value) msg += ", value " + hex(*value);
  if (s.addrs.size() == kAddrsPerSite) msg += "; more from this instruction are counted, not shown";
  if (sites_.size() == kMaxSites && s.addrs.size() == 1)
    msg += "; bad accesses from other instructions are counted, not shown";
  if (warn_) warn_(msg);
}

std::string Bus::suppressed_summary() const {
  if (!suppressed_) return {};
  return std::to_string(suppressed_) + " more bad access" +
         (suppressed_ == 1 ? " was" : "es were") +
         " not shown (repeats at the instructions reported, or past " + std::to_string(kMaxSites) +
         " instructions)";
}

}  // namespace vb
