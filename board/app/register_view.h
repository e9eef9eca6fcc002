// The register view of the browser board: every block's registers by name,
// with their fields decoded, as JSON for GET /api/registers.
#pragma once

#include <string>

namespace vb {

class Board;

// Built on the board thread between run chunks. Each register is read without
// what its read would do: a block's peek, or a register whose read the model
// says is steady. Blocks that have neither (their reads bring the model up to
// the present) are read only when `stopped` (paused or halted: nothing runs
// on until the next command), and otherwise listed without values.
std::string register_view_json(Board& board, bool stopped);

}  // namespace vb
