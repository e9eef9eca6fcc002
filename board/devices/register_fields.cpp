/*
 * Turns a raw register value into name and text pairs for display. decode_fields picks a decoder
 * by block name; the decoder then compares the register name and pushes that register's fields in
 * display order, so a name it does not know gives an empty list. The ports decoder takes pin
 * counts from the pin tables and asks pin_function, which outside code can call too, for the text
 * of each pin. Nothing here keeps state between calls: the functions work from their arguments and
 * constant tables.
 */
#include "devices/register_fields.h"

#include "devices/intc.h"
#include "devices/ports.h"
#include "devices/timers.h"

namespace vb {
namespace {

// `n` must be below 32, since a wider shift of a 32-bit value is undefined. The bool also serves
// as the number 0 or 1, as in clocks(bit(v, 3) + 1).
bool bit(std::uint32_t v, unsigned n) { return (v >> n) & 1; }

// One entry per interrupt source, bit 25 (EINT0) down to bit 0 (ADC).
void sources(std::vector<FieldText>& out, std::uint32_t v, const char* set, const char* clear) {
  // `s` is signed so that counting down past 0 ends the loop. A source's number is also its bit
  // position.
  for (int s = 25; s >= 0; --s) out.push_back({Intc::source_name(s), bit(v, s) ? set : clear});
}

// The five per-source registers share one bit order and differ only in the words for set and
// clear. INTMSK holding 0x03FFFFFF, for instance, shows all 26 sources masked but the global bit
// enabled.
std::vector<FieldText> intc(std::string_view reg, std::uint32_t v) {
  std::vector<FieldText> f;
  if (reg == "INTCON") {
    f.push_back({"V", bit(v, 2) ? "non-vectored" : "vectored"});
    f.push_back({"I", bit(v, 1) ? "IRQ disabled" : "IRQ enabled"});
    f.push_back({"F", bit(v, 0) ? "FIQ disabled" : "FIQ enabled"});
  } else if (reg == "INTMSK") {
    f.push_back({"global", bit(v, 26) ? "masked" : "enabled"});
    sources(f, v, "masked", "enabled");
  } else if (reg == "INTMOD") {
    sources(f, v, "FIQ", "IRQ");
  } else if (reg == "INTPND" || reg == "I_ISPR" || reg == "F_ISPR") {
    sources(f, v, "pending", "-");
  }
  return f;
}

std::vector<FieldText> timers(std::string_view reg, std::uint32_t v) {
  using namespace timers_reg;
  std::vector<FieldText> f;
  if (reg == "TCON") {
    // Timers 1..4 have their inverter just below auto-reload; timer 5 has none.
    for (int n = 0; n < Timers::kCount; ++n) {
      std::string s = bit(v, kStartBit[n]) ? "started" : "stopped";
      if (bit(v, kUpdateBit[n])) s += ", manual update";
      // Timer 0's inverter is bit 2. The -1 for timer 5 has to be caught by the sign check below
      // before the cast to unsigned would turn it into a huge shift count.
      int inverter = n == 0 ? 2 : n < 5 ? int(kReloadBit[n]) - 1 : -1;
      if (inverter >= 0 && bit(v, unsigned(inverter))) s += ", inverted";
      s += bit(v, kReloadBit[n]) ? ", auto-reload" : ", one-shot";
      f.push_back({"Timer " + std::to_string(n), s});
    }
    f.push_back({"Dead zone", bit(v, 4) ? "on" : "off"});
  } else if (reg == "TCFG0") {
    // Prescalers and the dead zone length appear as the raw field numbers, not as resulting ratios
    // or times.
    for (int p = 0; p < 3; ++p)
      f.push_back({"Prescaler " + std::to_string(p), std::to_string(prescaler(p).get(v))});
    f.push_back({"Dead zone length", std::to_string(RegField{24, 8}.get(v))});
  } else if (reg == "TCFG1") {
    static const char* const kMux[] = {"1/2", "1/4", "1/8", "1/16"};
    for (int n = 0; n < Timers::kCount; ++n) {
      // Codes from 4 up share one text per timer, so kMux needs just four entries: code 5 gives
      // 1/32 on timer 2, TCLK on timer 4 and EXTCLK on timer 5.
      unsigned m = mux(n).get(v);
      // 01xx: a sixth divider for timers 0..3, the external clocks for 4 and 5.
      f.push_back({"MUX" + std::to_string(n), m < 4    ? kMux[m]
                                              : n < 4  ? "1/32"
                                              : n == 4 ? "TCLK"
                                                       : "EXTCLK"});
    }
    // The field holds the timer's number plus one, which leaves 0 free for none: 3 reads as timer
    // 2.
    unsigned dma = RegField{24, 4}.get(v);
    f.push_back({"DMA", dma == 0 ? "none" : "timer " + std::to_string(dma - 1)});
  }
  return f;
}

// The pins' functions by port, as the I/O ports chapter's PCONx tables name
// them: for each pin the codes from 10 up (PCONA/B: code 1; PCONF's PF5..PF8
// take three bits, codes 010..100). Codes past a pin's list are reserved.
struct PinTable {
  char port;
  // Must equal the number of rows behind `names`: the pointer carries no length, and pin_function
  // checks a pin against this count alone.
  int pins;
  // One row per pin. Column 0 is the first code after input and output (code 1 on ports A and B);
  // columns a row leaves out are null, which pin_function takes as a code without a name.
  const char* const (*names)[3];
};

// The row index is the pin number, so rows must stay in pin order in this table and the ones after
// it.
constexpr const char* kPinsOfA[][3] = {{"ADDR0"},  {"ADDR16"}, {"ADDR17"}, {"ADDR18"}, {"ADDR19"},
                                       {"ADDR20"}, {"ADDR21"}, {"ADDR22"}, {"ADDR23"}, {"ADDR24"}};
constexpr const char* kPinsOfB[][3] = {{"SCKE"},
                                       {"SCLK"},
                                       {"nSCAS/nCAS2"},
                                       {"nSRAS/nCAS3"},
                                       {"nWBE2/nBE2/DQM2"},
                                       {"nWBE3/nBE3/DQM3"},
                                       {"nGCS1"},
                                       {"nGCS2"},
                                       {"nGCS3"},
                                       {"nGCS4"},
                                       {"nGCS5"}};
constexpr const char* kPinsOfC[][3] = {
    {"DATA16", "IISLRCK"}, {"DATA17", "IISDO"},   {"DATA18", "IISDI"}, {"DATA19", "IISCLK"},
    {"DATA20", "VD7"},     {"DATA21", "VD6"},     {"DATA22", "VD5"},   {"DATA23", "VD4"},
    {"DATA24", "nXDACK1"}, {"DATA25", "nXDREQ1"}, {"DATA26", "nRTS1"}, {"DATA27", "nCTS1"},
    {"DATA28", "TxD1"},    {"DATA29", "RxD1"},    {"DATA30", "nRTS0"}, {"DATA31", "nCTS0"}};
constexpr const char* kPinsOfD[][3] = {{"VD0"},  {"VD1"},   {"VD2"}, {"VD3"},
                                       {"VCLK"}, {"VLINE"}, {"VM"},  {"VFRAME"}};
constexpr const char* kPinsOfE[][3] = {
    {"Fpllo out", "Fout out"}, {"TxD0"},         {"RxD0"},         {"TOUT0"},  {"TOUT1", "TCLK in"},
    {"TOUT2", "TCLK in"},      {"TOUT3", "VD6"}, {"TOUT4", "VD7"}, {"CODECLK"}};
// Rows 5 to 8 fill all three columns because those pins have the wider codes; the shorter rows end
// in nulls.
constexpr const char* kPinsOfF[][3] = {{"IICSCL"},
                                       {"IICSDA"},
                                       {"nWAIT"},
                                       {"nXBACK", "nXDACK0"},
                                       {"nXBREQ", "nXDREQ0"},
                                       {"nRTS1", "SIOTxD", "IISLRCK"},
                                       {"TxD1", "SIORDY", "IISDO"},
                                       {"RxD1", "SIORxD", "IISDI"},
                                       {"nCTS1", "SIOCLK", "IISCLK"}};
constexpr const char* kPinsOfG[][3] = {{"VD4", "EINT0"},   {"VD5", "EINT1"},    {"nCTS0", "EINT2"},
                                       {"nRTS0", "EINT3"}, {"IISCLK", "EINT4"}, {"IISDI", "EINT5"},
                                       {"IISDO", "EINT6"}, {"IISLRCK", "EINT7"}};

constexpr PinTable kPinTables[] = {{'A', 10, kPinsOfA}, {'B', 11, kPinsOfB}, {'C', 16, kPinsOfC},
                                   {'D', 8, kPinsOfD},  {'E', 9, kPinsOfE},  {'F', 9, kPinsOfF},
                                   {'G', 8, kPinsOfG}};

// Letters are matched in upper case only. The result is null for any other character, and both
// callers test for that before using the table.
const PinTable* pin_table(char port) {
  for (const PinTable& t : kPinTables)
    if (t.port == port) return &t;
  return nullptr;
}

// PCONA and PCONB: one bit a pin (output or the pin's function); the others
// two bits a pin (PCONF's PF5..PF8 three, from bit 10 up).
std::vector<FieldText> ports(std::string_view reg, std::uint32_t v) {
  std::vector<FieldText> f;
  // The length test makes reg[4], the port letter, valid to read. Data and pull-up registers fail
  // the test and give no fields.
  if (reg.size() != 5 || !reg.starts_with("PCON")) return f;
  const PinTable* t = pin_table(reg[4]);
  if (!t) return f;
  const bool one_bit = t->port == 'A' || t->port == 'B';
  for (int p = 0; p < t->pins; ++p) {
    // PF0 to PF4 fill bits 0 to 9 with two bits each, so the wide fields begin at 10: PF6 starts
    // at 10 + 3 * 1 = 13 and takes bits 13 to 15. On a plain two-bit port, pin 3 takes bits 6 and
    // 7.
    unsigned code = one_bit                    ? unsigned(bit(v, unsigned(p)))
                    : t->port == 'F' && p >= 5 ? RegField{10 + 3u * unsigned(p - 5), 3}.get(v)
                                               : RegField{2u * unsigned(p), 2}.get(v);
    f.push_back({std::string("P") + t->port + std::to_string(p),
                 std::string(pin_function(t->port, p, code))});
  }
  return f;
}

std::vector<FieldText> watchdog(std::string_view reg, std::uint32_t v) {
  std::vector<FieldText> f;
  if (reg != "WTCON") return f;
  static const char* const kDiv[] = {"1/16", "1/32", "1/64", "1/128"};
  f.push_back({"Prescaler", std::to_string(RegField{8, 8}.get(v))});
  f.push_back({"Timer", bit(v, 5) ? "enabled" : "disabled"});
  // A two-bit field cannot index past the four entries. The other text tables indexed directly by
  // a field rely on the same match between field width and table size.
  f.push_back({"Clock", kDiv[RegField{3, 2}.get(v)]});
  f.push_back({"Interrupt", bit(v, 2) ? "enabled" : "disabled"});
  f.push_back({"Reset", bit(v, 0) ? "enabled" : "disabled"});
  return f;
}

std::string clocks(unsigned n) { return std::to_string(n) + (n == 1 ? " clock" : " clocks"); }

// BWSCON, BANKCON0..7, REFRESH, BANKSIZE, MRSRB6/7.
std::vector<FieldText> memctl(std::string_view reg, std::uint32_t v) {
  static const char* const kWidth[] = {"8-bit", "16-bit", "32-bit", "reserved"};
  // Shared by Tacs, Tcos, Toch and Tcah, whose two-bit codes do not map evenly: code 3 means 4
  // clocks, not 3.
  static const unsigned k0124[] = {0, 1, 2, 4};
  std::vector<FieldText> f;
  if (reg == "BWSCON") {
    // Each bank from 1 to 7 has four bits at 4 * b: two of width, then WAIT, then UB/LB. A nibble
    // of 0xD gives "16-bit, WAIT, UB/LB". The loop stops at 1 because the lowest nibble is laid
    // out differently, with ENDIAN in bit 0 and DW0 in bits 1 and 2.
    for (unsigned b = 7; b >= 1; --b) {
      const unsigned lsb = 4 * b;
      // The width has to become a std::string first, since + does not join two plain character
      // pointers.
      f.push_back({"Bank " + std::to_string(b), std::string(kWidth[RegField{lsb, 2}.get(v)]) +
                                                    (bit(v, lsb + 2) ? ", WAIT" : "") +
                                                    (bit(v, lsb + 3) ? ", UB/LB" : "")});
    }
    f.push_back({"DW0", kWidth[RegField{1, 2}.get(v)]});
    f.push_back({"ENDIAN", bit(v, 0) ? "big" : "little"});
  } else if (reg.starts_with("BANKCON") && reg.size() == 8) {
    static const unsigned kTacc[] = {1, 2, 3, 4, 6, 8, 10, 14};
    static const char* const kType[] = {"ROM or SRAM", "FP DRAM", "EDO DRAM", "Sync. DRAM"};
    // Only banks 6 and 7 have a memory type; the others decode as type 0 whatever bits 15 and 16
    // hold. The size test above makes reg[7], the bank's digit, valid to read.
    const unsigned type = reg[7] >= '6' ? RegField{15, 2}.get(v) : 0;
    if (reg[7] >= '6') f.push_back({"MT", kType[type]});
    // The type decides what the low bits mean: bits 2 and 3 are Tpac for ROM or SRAM, Tcp and Tcas
    // for FP or EDO DRAM, and Trcd for SDRAM. As a type 0 example, 0x0700 has Tacc code 7, shown
    // as 14 clocks.
    if (type == 0) {
      static const unsigned kTpac[] = {2, 3, 4, 6};
      static const char* const kPmc[] = {"normal (1 data)", "4 data", "8 data", "16 data"};
      f.push_back({"Tacs", clocks(k0124[RegField{13, 2}.get(v)])});
      f.push_back({"Tcos", clocks(k0124[RegField{11, 2}.get(v)])});
      f.push_back({"Tacc", clocks(kTacc[RegField{8, 3}.get(v)])});
      f.push_back({"Toch", clocks(k0124[RegField{6, 2}.get(v)])});
      f.push_back({"Tcah", clocks(k0124[RegField{4, 2}.get(v)])});
      f.push_back({"Tpac", clocks(kTpac[RegField{2, 2}.get(v)])});
      f.push_back({"PMC", kPmc[RegField{0, 2}.get(v)]});
    } else if (type < 3) {
      // These three timings are stored as one less than the clock count, and CAN as the address
      // width less 8, so a CAN code of 2 reads as 10-bit.
      f.push_back({"Trcd", clocks(RegField{4, 2}.get(v) + 1)});
      f.push_back({"Tcas", clocks(bit(v, 3) + 1)});
      f.push_back({"Tcp", clocks(bit(v, 2) + 1)});
      f.push_back({"CAN", std::to_string(8 + RegField{0, 2}.get(v)) + "-bit"});
    } else {
      // Trcd codes 0 to 2 mean 2 to 4 clocks and SCAN codes 0 to 2 mean 8 to 10 bits; code 3 is
      // reserved in both.
      const unsigned trcd = RegField{2, 2}.get(v), scan = RegField{0, 2}.get(v);
      f.push_back({"Trcd", trcd < 3 ? clocks(trcd + 2) : "reserved"});
      f.push_back({"SCAN", scan < 3 ? std::to_string(8 + scan) + "-bit" : "reserved"});
    }
  } else if (reg == "REFRESH") {
    static const char* const kTrp[] = {"2 clocks", "3 clocks", "4 clocks", "not supported"};
    f.push_back({"REFEN", bit(v, 23) ? "enabled" : "disabled"});
    f.push_back({"TREFMD", bit(v, 22) ? "self refresh" : "CBR/auto refresh"});
    f.push_back({"Trp (SDRAM)", kTrp[RegField{20, 2}.get(v)]});
    // Trc is stored less 4 and Tchr less 1, so code 3 gives 7 clocks for the first and 4 clocks
    // for the second.
    f.push_back({"Trc", clocks(4 + RegField{18, 2}.get(v))});
    f.push_back({"Tchr", clocks(1 + RegField{16, 2}.get(v))});
    f.push_back({"Refresh counter", std::to_string(RegField{0, 11}.get(v))});
  } else if (reg == "BANKSIZE") {
    // Indexed by the raw code, so the reserved entries must stay in place to keep 2M/2M at code 4.
    static const char* const kMap[] = {"32M/32M", "reserved", "reserved", "reserved",
                                       "2M/2M",   "4M/4M",    "8M/8M",    "16M/16M"};
    f.push_back({"SCLKEN", bit(v, 4) ? "SCLK only during SDRAM access" : "normal SCLK"});
    f.push_back({"BK76MAP", kMap[RegField{0, 3}.get(v)]});
  } else if (reg.starts_with("MRSRB")) {
    const unsigned cl = RegField{4, 3}.get(v);
    f.push_back({"WBL", std::to_string(bit(v, 9))});
    f.push_back({"TM", RegField{7, 2}.get(v) ? "reserved" : "mode register set"});
    // Code 0 means 1 clock, while 2 and 3 stand for themselves; 1 and everything from 4 up are
    // reserved.
    f.push_back({"CL", cl == 0 ? "1 clock" : cl == 2 || cl == 3 ? clocks(cl) : "reserved"});
    f.push_back({"BT", bit(v, 3) ? "N/A" : "sequential"});
    f.push_back({"BL", RegField{0, 3}.get(v) ? "N/A" : "1"});
  }
  return f;
}

std::vector<FieldText> lcd(std::string_view reg, std::uint32_t v) {
  static const char* const kClocks[] = {"4 clocks", "8 clocks", "12 clocks", "16 clocks"};
  static const char* const kMode[] = {"4-bit dual scan", "4-bit single scan", "8-bit single scan",
                                      "not used"};
  std::vector<FieldText> f;
  if (reg == "LCDCON1") {
    // Counts such as LINECNT and CLKVAL are shown as stored, without conversion to lines, pixels
    // or a clock rate.
    f.push_back({"LINECNT", std::to_string(RegField{22, 10}.get(v))});
    f.push_back({"CLKVAL", std::to_string(RegField{12, 10}.get(v))});
    f.push_back({"WLH", kClocks[RegField{10, 2}.get(v)]});
    f.push_back({"WDLY", kClocks[RegField{8, 2}.get(v)]});
    f.push_back({"MMODE", bit(v, 7) ? "MVAL rate" : "each frame"});
    f.push_back({"DISMODE", kMode[RegField{5, 2}.get(v)]});
    f.push_back({"INVCLK", bit(v, 4) ? "rising edge" : "falling edge"});
    f.push_back({"INVLINE", bit(v, 3) ? "inverted" : "normal"});
    f.push_back({"INVFRAME", bit(v, 2) ? "inverted" : "normal"});
    f.push_back({"INVVD", bit(v, 1) ? "inverted" : "normal"});
    f.push_back({"ENVID", bit(v, 0) ? "enabled" : "disabled"});
  } else if (reg == "LCDCON2") {
    // The three fields fill the whole register: 11 bits from bit 21, 11 from bit 10 and 10 from
    // bit 0.
    f.push_back({"LINEBLANK", std::to_string(RegField{21, 11}.get(v))});
    f.push_back({"HOZVAL", std::to_string(RegField{10, 11}.get(v))});
    f.push_back({"LINEVAL", std::to_string(RegField{0, 10}.get(v))});
  }
  return f;
}

std::vector<FieldText> sbus(std::string_view reg, std::uint32_t v) {
  static const char* const kOrder[] = {"1st", "2nd", "3rd", "4th"};
  // The index is the position of a master's two-bit field, from nBREQ in bits 0 and 1 up to
  // LCD_DMA in bits 6 and 7.
  static const char* const kMaster[] = {"nBREQ", "BDMA", "ZDMA", "LCD_DMA"};
  std::vector<FieldText> f;
  if (reg != "SBUSCON") return f;
  f.push_back({"FIX", bit(v, 31) ? "fixed priorities" : "round-robin"});
  // Each field holds that master's place in the order, so 0x1B reads as LCD_DMA 1st, ZDMA 2nd,
  // BDMA 3rd and nBREQ 4th.
  for (int m = 3; m >= 0; --m)
    f.push_back({kMaster[m], kOrder[RegField{2u * unsigned(m), 2}.get(v)]});
  return f;
}

std::vector<FieldText> iic(std::string_view reg, std::uint32_t v) {
  static const char* const kMode[] = {"slave receive", "slave transmit", "master receive",
                                      "master transmit"};
  std::vector<FieldText> f;
  if (reg == "IICCON") {
    f.push_back({"ACK", bit(v, 7) ? "enabled" : "disabled"});
    f.push_back({"IICCLK", bit(v, 6) ? "MCLK/512" : "MCLK/16"});
    f.push_back({"Interrupt", bit(v, 5) ? "enabled" : "disabled"});
    f.push_back({"Pending", bit(v, 4) ? "pending" : "-"});
    f.push_back({"Prescaler", std::to_string(RegField{0, 4}.get(v))});
  } else if (reg == "IICSTAT") {
    // Of the two mode bits, the upper chooses master and the lower transmit, which fixes the order
    // of kMode: binary 10 is master receive.
    f.push_back({"Mode", kMode[RegField{6, 2}.get(v)]});
    f.push_back({"Busy", bit(v, 5) ? "busy" : "not busy"});
    f.push_back({"Output", bit(v, 4) ? "enabled" : "disabled"});
    f.push_back({"Arbitration", bit(v, 3) ? "failed" : "successful"});
  }
  return f;
}

std::vector<FieldText> sio(std::string_view reg, std::uint32_t v) {
  static const char* const kMode[] = {"no operation", "interrupt", "BDMA0", "BDMA1"};
  std::vector<FieldText> f;
  if (reg != "SIOCON") return f;
  f.push_back({"Clock", bit(v, 7) ? "external" : "internal"});
  f.push_back({"Order", bit(v, 6) ? "LSB first" : "MSB first"});
  f.push_back({"Tx/Rx", bit(v, 5) ? "transmit/receive" : "receive only"});
  f.push_back({"Edge", bit(v, 4) ? "rising" : "falling"});
  f.push_back({"Mode", kMode[RegField{0, 2}.get(v)]});
  return f;
}

std::vector<FieldText> zdma(std::string_view reg, std::uint32_t v) {
  static const char* const kState[] = {"ready", "not TC yet", "terminal count", "N/A"};
  std::vector<FieldText> f;
  // Lets both channels' control registers through; the address and count registers do not share
  // this prefix and give no fields.
  if (!reg.starts_with("ZDCON")) return f;
  f.push_back({"STE", kState[RegField{4, 2}.get(v)]});
  // Only 0 leaves requests enabled; the other three codes all read as disabled.
  f.push_back({"QDS", RegField{2, 2}.get(v) ? "nXDREQ disabled" : "nXDREQ enabled"});
  return f;
}

}  // namespace

// The views returned point at string literals or are empty, so they stay valid after the call and
// the caller has nothing to free.
std::string_view pin_function(char port, int pin, unsigned code) {
  const PinTable* t = pin_table(port);
  if (!t || pin < 0 || pin >= t->pins) return {};
  // With one bit per pin there are no codes past 1, so a larger one gives an empty text rather
  // than "reserved".
  if (port == 'A' || port == 'B') return code == 0 ? "output" : code == 1 ? t->names[pin][0] : "";
  // PE8 has no input: its 00 is the ENDIAN pin, read only during reset.
  if (port == 'E' && pin == 8 && code == 0) return "reserved (ENDIAN)";
  if (code == 0) return "input";
  if (code == 1) return "output";
  // `code` is at least 2 here, as 0 and 1 have returned, so the subtraction cannot wrap. Code 3 on
  // PG6 picks column 1, EINT6; code 4 on PF5 picks column 2, IISLRCK.
  if (code - 2 < 3 && t->names[pin][code - 2]) return t->names[pin][code - 2];
  // Reserved is for codes that fit the pin's field, below 8 for three bits and below 4 for two.
  // Code 3 on PD0 is therefore reserved, while code 4 there gives an empty text.
  return code < (port == 'F' && pin >= 5 ? 8u : 4u) ? "reserved" : "";
}

// Block names must match exactly, in lower case. An unknown block and a register without fields
// both give an empty list, so a caller cannot tell them apart.
std::vector<FieldText> decode_fields(std::string_view block, std::string_view reg,
                                     std::uint32_t value) {
  if (block == "intc") return intc(reg, value);
  if (block == "timers") return timers(reg, value);
  if (block == "ports") return ports(reg, value);
  if (block == "watchdog") return watchdog(reg, value);
  if (block == "lcd") return lcd(reg, value);
  if (block == "memctl") return memctl(reg, value);
  if (block == "sbus") return sbus(reg, value);
  if (block == "iic") return iic(reg, value);
  if (block == "sio") return sio(reg, value);
  if (block == "zdma") return zdma(reg, value);
  return {};
}

}  // namespace vb
