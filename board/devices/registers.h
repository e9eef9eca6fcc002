// A block's registers declared once, by the manual's names: each block
// lists them as NAME(offset) in a macro, which gives both the offsets the
// model's code uses (`timers_reg::TCON`) and a name table that tools and
// tests look registers up in. Fields are (lsb, width) pairs next to them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vb {

struct RegName {
  std::string_view name;
  std::uint32_t offset;
};

// A bit field of a register.
struct RegField {
  unsigned lsb, width;
  constexpr std::uint32_t mask() const { return (width >= 32 ? ~0u : ((1u << width) - 1)) << lsb; }
  constexpr std::uint32_t get(std::uint32_t reg) const { return (reg & mask()) >> lsb; }
  constexpr std::uint32_t put(std::uint32_t value) const { return (value << lsb) & mask(); }
};

#define VB_REG_ENUM(name, offset) name = offset,
#define VB_REG_NAME(name, offset) ::vb::RegName{#name, offset},
// Inside a block's namespace: `enum` of the offsets and `kRegisters`.
#define VB_REGISTERS(LIST)                    \
  enum : std::uint32_t { LIST(VB_REG_ENUM) }; \
  inline constexpr ::vb::RegName kRegisters[] = {LIST(VB_REG_NAME)};

// Reads a register as the CPU would, without what the read itself does (a
// FIFO popped, a conversion started): what a register view shows. The
// blocks whose reads have such effects offer it.
class RegisterPeek {
 public:
  virtual bool peek(std::uint32_t offset, std::uint32_t& value) const = 0;

 protected:
  ~RegisterPeek() = default;
};

inline std::optional<std::uint32_t> register_offset(std::span<const RegName> table,
                                                    std::string_view name) {
  for (const auto& r : table)
    if (r.name == name) return r.offset;
  return std::nullopt;
}

inline std::string_view register_name(std::span<const RegName> table, std::uint32_t offset) {
  for (const auto& r : table)
    if (r.offset == offset) return r.name;
  return {};
}

}  // namespace vb
