/*
 * Latches interrupt requests as pending bits, filters them by mask and mode, and tells the core
 * whether an IRQ or FIQ is due. The two line methods compute their answer from the registers on
 * each call, so a register change shows at once. acknowledge_irq() walks the order built by
 * priority_order() and marks the winner in ispr_, which holds back further IRQs until a write to
 * I_ISPC clears it.
 */
#include "devices/intc.h"
#include "core/snapshot.h"

namespace vb {
namespace {

using namespace intc_reg;

// The arbiter's four slave groups, each four programmable sources followed
// by two of fixed lowest priority, then the two fixed master inputs.
constexpr int kGroup[4][6] = {
    {kIrqEint0, kIrqEint1, kIrqEint2, kIrqEint3, kIrqEint4567, kIrqTick},      // mGA
    {kIrqZdma0, kIrqZdma1, kIrqBdma0, kIrqBdma1, kIrqWdt, kIrqUerr01},         // mGB
    {kIrqTimer0, kIrqTimer1, kIrqTimer2, kIrqTimer3, kIrqTimer4, kIrqTimer5},  // mGC
    {kIrqUrxd0, kIrqUrxd1, kIrqIic, kIrqSio, kIrqUtxd0, kIrqUtxd1},            // mGD
};
constexpr int kMasterFixed[2] = {kIrqRtc, kIrqAdc};
// One bit for each of the 26 sources, 0 to 25; bit 26 of the mask register blocks them all.
constexpr std::uint32_t kAllSources = 0x03FFFFFF;
constexpr std::uint32_t kGlobal = 1u << 26;

// Orders four entries by 2-bit priority fields of `byte` (bits 7..6 belong
// to the first entry; a smaller value wins; ties keep table order).
void order4(std::uint32_t byte, int idx[4]) {
  int pri[4];
  for (int i = 0; i < 4; ++i) {
    // 0x1B holds 0, 1, 2, 3 and keeps table order; 0xE4 holds 3, 2, 1, 0 and reverses it.
    pri[i] = (byte >> (6 - 2 * i)) & 3;
    idx[i] = i;
  }
  // Insertion sort; the strict comparison leaves equal priorities in table order.
  for (int i = 1; i < 4; ++i)
    for (int j = i; j > 0 && pri[idx[j]] < pri[idx[j - 1]]; --j) {
      int t = idx[j];
      idx[j] = idx[j - 1];
      idx[j - 1] = t;
    }
}

}  // namespace

void Intc::reset() {
  // Both core lines start disabled, non-vectored, with every source masked.
  con_ = 7;
  pnd_ = 0;
  mod_ = 0;
  msk_ = 0x07FFFFFF;
  pslv_ = 0x1B1B1B1B;
  pmst_ = 0x1F1B;
  ispr_ = 0;
  fispr_ = 0;
  level_ = 0;
}

void Intc::set_level(int source, bool asserted) {
  std::uint32_t bit = 1u << source;
  if (asserted) {
    level_ |= bit;
    // The request outlives the level: dropping the line later does not withdraw it.
    pnd_ |= bit;
  } else {
    level_ &= ~bit;  // INTPND keeps what it latched until it is cleared
  }
}

// Vectors follow the table position, not the priority: TIMER0 is group 2, entry 0, so 0x20 + 0x40
// + 0 = 0x60.
std::uint32_t Intc::vector_of(int source) {
  for (int g = 0; g < 4; ++g)
    for (int i = 0; i < 6; ++i)
      if (kGroup[g][i] == source) return 0x20 + 0x20 * g + 4 * i;
  return source == kIrqRtc ? 0xA0 : 0xC0;
}

// Fills all 26 places: four groups of six, then the two master inputs. Only the low byte of pmst_
// affects the order.
void Intc::priority_order(int out[26]) const {
  int groups[4], n = 0;
  order4(pmst_ & 0xFF, groups);
  for (int gi = 0; gi < 4; ++gi) {
    int g = groups[gi], slaves[4];
    // I_PSLV holds mGA in its top byte, mGD in its bottom byte.
    order4((pslv_ >> (8 * (3 - g))) & 0xFF, slaves);
    for (int s = 0; s < 4; ++s) out[n++] = kGroup[g][slaves[s]];
    out[n++] = kGroup[g][4];
    out[n++] = kGroup[g][5];
  }
  out[n++] = kMasterFixed[0];
  out[n++] = kMasterFixed[1];
}

std::uint32_t Intc::irq_candidates() const {
  // Any source in service blocks all IRQs, so even a higher-priority one waits.
  if ((con_ & 2) || (msk_ & kGlobal) || ispr_) return 0;
  return pnd_ & ~msk_ & ~mod_ & kAllSources;
}

bool Intc::irq_line() const { return irq_candidates() != 0; }

bool Intc::fiq_line() const {
  // Unlike IRQs, FIQs are not held back by ispr_.
  if ((con_ & 1) || (msk_ & kGlobal)) return false;
  return (pnd_ & ~msk_ & mod_ & kAllSources) != 0;
}

const char* Intc::source_name(int source) {
  static const char* const kNames[26] = {
      "ADC",    "RTC",    "UTXD1",  "UTXD0",    "SIO",    "IIC",    "URXD1", "URXD0", "TIMER5",
      "TIMER4", "TIMER3", "TIMER2", "TIMER1",   "TIMER0", "UERR01", "WDT",   "BDMA1", "BDMA0",
      "ZDMA1",  "ZDMA0",  "TICK",   "EINT4567", "EINT3",  "EINT2",  "EINT1", "EINT0"};
  return source >= 0 && source < 26 ? kNames[source] : "?";
}

std::uint32_t Intc::acknowledge_irq() {
  std::uint32_t c = irq_candidates();
  int order[26];
  priority_order(order);
  for (int s : order) {
    if (!((c >> s) & 1)) continue;
    // Plain assignment is enough, as a candidate exists only while ispr_ is 0. The pending bit
    // stays set until software clears it.
    ispr_ = 1u << s;
    return (con_ & 4) ? 0x18 : vector_of(s);
  }
  // With no candidate nothing is marked in service.
  return 0x18;
}

bool Intc::read(std::uint32_t off, unsigned, std::uint32_t& v) {
  switch (off) {
    case INTCON:
      v = con_;
      return true;
    case INTPND:
      v = pnd_;
      return true;
    case INTMOD:
      v = mod_;
      return true;
    case INTMSK:
      v = msk_;
      return true;
    case I_PSLV:
    case I_CSLV:
      v = pslv_;
      return true;
    case I_PMST:
    case I_CMST:
      v = pmst_;
      return true;
    case I_ISPR:
      v = ispr_;
      return true;
    case I_ISPC:
      v = 0;
      return true;
    case F_ISPR:
      v = fispr_;
      return true;
    case F_ISPC:
      v = 0;
      return true;
    default:
      return false;
  }
}

bool Intc::write(std::uint32_t off, unsigned, std::uint32_t v) {
  switch (off) {
    case INTCON:
      con_ = v & 7;
      break;
    case INTPND:
      break;  // read only
    case INTMOD:
      mod_ = v & kAllSources;
      break;
    case INTMSK:
      msk_ = v & 0x07FFFFFF;
      break;
    case I_PSLV:
      pslv_ = v;
      break;
    case I_PMST:
      pmst_ = v & 0x1FFF;
      break;
    case I_CSLV:
    case I_CMST:
    case I_ISPR:
    case F_ISPR:
      break;
    case I_ISPC:  // clears the pending and in-service bits written as 1
      // Asserted levels are put back at once: clearing bits 1 and 2 while level 2 is held leaves
      // bit 2 pending.
      pnd_ = (pnd_ & ~v) | level_;
      ispr_ &= ~v;
      break;
    case F_ISPC:
      // Clears pending bits of FIQ-mode sources only, so an IRQ-mode request written here by
      // mistake survives.
      pnd_ = (pnd_ & ~(v & mod_)) | level_;
      fispr_ &= ~v;
      break;
    default:
      return false;
  }
  return true;
}

void Intc::state(StateIo& io) {
  io.tag("intc");
  io(con_);
  io(pnd_);
  io(mod_);
  io(msk_);
  io(pslv_);
  io(pmst_);
  io(ispr_);
  io(fispr_);
  // Needed after a restore, since later clears latch asserted levels again from it.
  io(level_);
}

}  // namespace vb
