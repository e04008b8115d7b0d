#include "MODBUS_master.h"

#include "crc16.h"

data_4B MODBUS_4B_DataParse(uint8_t A, uint8_t B, uint8_t C, uint8_t D, data_sort sort) {
  data_4B v;
  v.unsigned_val = 0;
  switch (sort) {
    case BE:
      v.reg[0] = D;
      v.reg[1] = C;
      v.reg[2] = B;
      v.reg[3] = A;
      break;
    case LE:
      v.reg[0] = A;
      v.reg[1] = B;
      v.reg[2] = C;
      v.reg[3] = D;
      break;
    case BEBS:
      v.reg[0] = C;
      v.reg[1] = D;
      v.reg[2] = A;
      v.reg[3] = B;
      break;
    case LEBS:
      v.reg[0] = B;
      v.reg[1] = A;
      v.reg[2] = D;
      v.reg[3] = C;
      break;
    default: break;
  }
  return v;
}

data_2B MODBUS_2B_DataParse(uint8_t A, uint8_t B, data_sort sort) {
  data_2B v;
  v.unsigned_val = 0;
  switch (sort) {
    case BE:
    case LEBS:
      v.reg[0] = B;
      v.reg[1] = A;
      break;
    case LE:
    case BEBS:
      v.reg[0] = A;
      v.reg[1] = B;
      break;
    default: break;
  }
  return v;
}

MODBUS_cmd MODBUS_GenCMD(uint8_t dev_add, uint8_t cmd_code, uint16_t reg_add, uint16_t data_len) {
  MODBUS_cmd cmd;
  cmd.byte[0] = dev_add;
  cmd.byte[1] = cmd_code;
  cmd.byte[2] = static_cast<uint8_t>(reg_add >> 8);
  cmd.byte[3] = static_cast<uint8_t>(reg_add & 0xFFu);
  cmd.byte[4] = static_cast<uint8_t>(data_len >> 8);
  cmd.byte[5] = static_cast<uint8_t>(data_len & 0xFFu);
  const uint16_t crc = CRC_calc(cmd.byte, 6);
  cmd.byte[6] = static_cast<uint8_t>(crc & 0xFFu);
  cmd.byte[7] = static_cast<uint8_t>(crc >> 8);
  return cmd;
}
