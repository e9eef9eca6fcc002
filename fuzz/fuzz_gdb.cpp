// The debugger's side of the remote protocol: the byte stream from gdb split
// into packets, each handled by the stub on a board with the firmware loaded.
// Resuming packets are answered but not run, so an input is quick.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/gdb.h"
#include "core/board.h"

namespace {

vb::Board& board() {
  static std::unique_ptr<vb::Board> b = [] {
    vb::BoardOptions o;
    o.diagnostics = false;
    o.rtc_start = vb::Calendar{};
    auto p = std::make_unique<vb::Board>(o);
    std::string err;
    if (!p->load_firmware(FIRMWARE_ELF, err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      std::abort();
    }
    return p;
  }();
  return *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vb::Board& b = board();
  // Each input starts from power-on; a reset costs more than most inputs, so
  // only after one that may have changed the board.
  static bool changed = false;
  if (changed) b.reset();
  changed = false;
  vb::PacketReader reader;
  vb::GdbStub stub(b);
  // Fed in two pieces, as a socket may deliver it.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t half = in.size() / 2;
  int packets = 0;
  for (std::string_view part : {in.substr(0, half), in.substr(half)}) {
    reader.feed(part);
    while (auto item = reader.next()) {
      if (item->kind != vb::PacketReader::Kind::Packet) continue;
      if (item->data.size() > vb::PacketReader::kMaxPacket) __builtin_trap();
      const std::string& d = item->data;
      if (!d.empty() && (std::string_view("MXPG").find(d[0]) != std::string_view::npos ||
                         d.rfind("qRcmd", 0) == 0))
        changed = true;
      vb::GdbStub::Result r = stub.handle(item->data);
      if (r.action == vb::GdbStub::Action::Reply && r.reply.size() > 2 * 0x10000) __builtin_trap();
      if (++packets > 64) return 0;
    }
  }
  return 0;
}
