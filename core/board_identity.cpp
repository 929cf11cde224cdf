/*
 * Reads and writes the 16-byte board identity in flash through mtd_read and mtd_write, each 32-bit
 * word stored little-endian. identity_read fills the record and publishes the model and serial
 * number into the two atomics. set_serial_number checks the published serial, so it gives correct
 * answers only after identity_read has run. Every write goes through write_word, which reads the
 * word back to confirm it.
 */
#include "core/board_identity.h"

#include "core/flash.h"
#include "core/log.h"
#include "platform/byte_order.h"

std::atomic<int> model_brd{0};
std::atomic<int32_t> board_serial_number{0};

namespace {

int read_word(uint32_t offset, uint32_t* out) {
  uint8_t b[4];
  if (mtd_read(b, offset, sizeof b) != static_cast<int>(sizeof b))
    return -1;
  *out = le32_get({b, 4});
  return 0;
}

// NOR only clears bits: write and read back to know the word holds the value
// (who: the operation, for the log).
int write_word(const char* who, uint32_t offset, uint32_t value) {
  uint8_t b[4];
  le32_put({b, 4}, value);
  if (mtd_write(b, offset, sizeof b) != static_cast<int>(sizeof b))
    return -1;
  uint32_t back = 0;
  // A mismatch fails even when mtd_write took all four bytes, because flash that can only clear
  // bits cannot turn a zero back into one.
  if (read_word(offset, &back) != 0 || back != value) {
    log_printf("%s: flash word at %x reads %08x after writing %08x\n", who, offset, back, value);
    return -1;
  }
  return 0;
}

}  // namespace

int identity_read(BoardIdentity* id) {
  uint8_t raw[sizeof(BoardIdentity)];
  if (mtd_read(raw, kBoardIdentityOffset, sizeof raw) != static_cast<int>(sizeof raw)) {
    log_printf("%s: cannot read the board identity\n", __func__);
    return -1;
  }
  id->model = le32_get({raw, 4});
  id->unused = le32_get({raw + 4, 4});
  id->spare = le32_get({raw + 8, 4});
  id->serial = le32_get({raw + 12, 4});
  model_brd = static_cast<int>(id->model);
  board_serial_number = static_cast<int32_t>(id->serial);
  return 0;
}

const char* set_serial_number(uint32_t number) {
  int32_t cur = board_serial_number.load();
  // Only 0 or -1 (all ones, never programmed) may be replaced; a stored 123 is refused.
  if (cur != 0 && cur != -1)
    return "Cannot change serial number";
  if (number > kSerialNumberMax)
    return "Invalid serial number";
  // Offset 12 is the serial field, the same word identity_read decodes into id->serial.
  if (write_word(__func__, kBoardIdentityOffset + 12, number) != 0)
    return "Flash write failed";
  board_serial_number = static_cast<int32_t>(number);
  return nullptr;
}

uint32_t identity_get_spare() {
  uint32_t v = 0;
  // An unreadable word and an erased all-ones word both come back as 0.
  if (read_word(kBoardIdentityOffset + 8, &v) != 0 || v == 0xFFFFFFFFu)
    return 0;
  return v;
}

int identity_set_spare(uint32_t value) {
  return write_word(__func__, kBoardIdentityOffset + 8, value);
}
