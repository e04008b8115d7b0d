#include "fake_board.h"

#include <cstdlib>
#include <memory>

#include "sim_hw.h"
#include "subghz.h"

namespace {

std::unique_ptr<FakeBoard> g_board;

// The register seam: only the clock-enable writes of the pin set-up come
// through here; plain memory is all they need.
std::map<uint32_t, uint32_t> g_mem;

void wait_not_busy(FakeBoard &b) {
  b.clock.advance_to(b.clock.now() + sim::Sx126xModel::kBusyRise);  // BUSY lags the chip select
  sim::ns_t t;
  while (b.radio.busy() && b.clock.next(&t)) b.clock.advance_to(t);
}

// One chip-select window: bytes out, answers in.
void transfer(const uint8_t *out, uint8_t *in, size_t n) {
  FakeBoard &b = board();
  wait_not_busy(b);
  b.masked.push_back(b.primask);
  b.radio.select(true);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t r = b.radio.exchange(out[i]);
    if (in) in[i] = r;
  }
  b.radio.select(false);
  for (auto it = b.events.events.rbegin(); it != b.events.events.rend(); ++it) {
    if (it->kind == "radio_cmd") {
      b.log.push_back(it->get_str("hex", "?"));
      break;
    }
  }
}

std::string pin_name(GPIO_TypeDef *port, uint32_t mask) {
  const char p = port == GPIOA ? 'A' : port == GPIOB ? 'B' : port == GPIOC ? 'C' : 'H';
  int n = 0;
  while (n < 16 && !(mask & (1u << n))) ++n;
  return std::string("P") + p + std::to_string(n);
}

}  // namespace

FakeBoard::FakeBoard() {
  // Power-on: the radio held in reset until the bus is brought up.
  radio.set_reset(true);
}

FakeBoard &board() { return *g_board; }
void fresh_board() {
  g_board = std::make_unique<FakeBoard>();
  g_mem.clear();
}

void FakeBoard::run_until(sim::ns_t t) {
  sim::ns_t next;
  while (clock.next(&next) && next <= t) {
    clock.advance_to(next);
    if (radio.irq()) HAL_SUBGHZ_IRQHandler(&hsubghz);
  }
  clock.advance_to(t);
}

SUBGHZ_HandleTypeDef hsubghz;

extern "C" {

uint32_t sim_hw_read(uint32_t addr, unsigned) { return g_mem[addr]; }
void sim_hw_write(uint32_t addr, uint32_t value, unsigned) { g_mem[addr] = value; }
void sim_hw_poll(void) {}
void sim_hw_halt(const char *) { std::abort(); }
uint32_t sim_hw_get_primask(void) { return board().primask; }
void sim_hw_set_primask(uint32_t v) { board().primask = v & 1u; }

void MX_SUBGHZ_Init(void) {
  FakeBoard &b = board();
  b.log.push_back("MX_SUBGHZ_Init");
  ++b.subghz_inits;
  if (b.radio.in_reset()) {
    // First bring-up: out of reset, then a long chip select wakes the radio.
    b.radio.set_reset(false);
    b.radio.select(true);
    wait_not_busy(b);
    b.radio.select(false);
  }
}

HAL_StatusTypeDef HAL_SUBGHZ_ExecSetCmd(SUBGHZ_HandleTypeDef *, SUBGHZ_RadioSetCmd_t command, uint8_t *buf,
                                        uint16_t size) {
  std::vector<uint8_t> out{static_cast<uint8_t>(command)};
  out.insert(out.end(), buf, buf + size);
  transfer(out.data(), nullptr, out.size());
  return HAL_OK;
}

HAL_StatusTypeDef HAL_SUBGHZ_ExecGetCmd(SUBGHZ_HandleTypeDef *, SUBGHZ_RadioGetCmd_t command, uint8_t *buf,
                                        uint16_t size) {
  std::vector<uint8_t> out(2u + size, 0), in(out.size());
  out[0] = static_cast<uint8_t>(command);
  transfer(out.data(), in.data(), out.size());
  for (uint16_t i = 0; i < size; ++i) buf[i] = in[2 + i];
  return HAL_OK;
}

HAL_StatusTypeDef HAL_SUBGHZ_WriteRegisters(SUBGHZ_HandleTypeDef *, uint16_t addr, uint8_t *buf, uint16_t size) {
  std::vector<uint8_t> out{0x0D, static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)};
  out.insert(out.end(), buf, buf + size);
  transfer(out.data(), nullptr, out.size());
  return HAL_OK;
}

HAL_StatusTypeDef HAL_SUBGHZ_ReadRegisters(SUBGHZ_HandleTypeDef *, uint16_t addr, uint8_t *buf, uint16_t size) {
  std::vector<uint8_t> out(4u + size, 0), in(out.size());
  out[0] = 0x1D, out[1] = static_cast<uint8_t>(addr >> 8), out[2] = static_cast<uint8_t>(addr);
  transfer(out.data(), in.data(), out.size());
  for (uint16_t i = 0; i < size; ++i) buf[i] = in[4 + i];
  return HAL_OK;
}

HAL_StatusTypeDef HAL_SUBGHZ_WriteRegister(SUBGHZ_HandleTypeDef *h, uint16_t addr, uint8_t value) {
  return HAL_SUBGHZ_WriteRegisters(h, addr, &value, 1);
}

HAL_StatusTypeDef HAL_SUBGHZ_ReadRegister(SUBGHZ_HandleTypeDef *h, uint16_t addr, uint8_t *value) {
  return HAL_SUBGHZ_ReadRegisters(h, addr, value, 1);
}

HAL_StatusTypeDef HAL_SUBGHZ_WriteBuffer(SUBGHZ_HandleTypeDef *, uint8_t offset, uint8_t *buf, uint16_t size) {
  std::vector<uint8_t> out{0x0E, offset};
  out.insert(out.end(), buf, buf + size);
  transfer(out.data(), nullptr, out.size());
  return HAL_OK;
}

HAL_StatusTypeDef HAL_SUBGHZ_ReadBuffer(SUBGHZ_HandleTypeDef *, uint8_t offset, uint8_t *buf, uint16_t size) {
  std::vector<uint8_t> out(3u + size, 0), in(out.size());
  out[0] = 0x1E, out[1] = offset;
  transfer(out.data(), in.data(), out.size());
  for (uint16_t i = 0; i < size; ++i) buf[i] = in[3 + i];
  return HAL_OK;
}

// What the platform's radio interrupt does: status read and cleared, then one
// callback per set bit in bit order.
void HAL_SUBGHZ_IRQHandler(SUBGHZ_HandleTypeDef *h) {
  uint8_t st[2];
  HAL_SUBGHZ_ExecGetCmd(h, RADIO_GET_IRQSTATUS, st, 2);
  HAL_SUBGHZ_ExecSetCmd(h, RADIO_CLR_IRQSTATUS, st, 2);
  const uint16_t irq = static_cast<uint16_t>((st[0] << 8) | st[1]);
  if (irq & 0x0001) HAL_SUBGHZ_TxCpltCallback(h);
  if (irq & 0x0002) HAL_SUBGHZ_RxCpltCallback(h);
  if (irq & 0x0004) HAL_SUBGHZ_PreambleDetectedCallback(h);
  if (irq & 0x0008) HAL_SUBGHZ_SyncWordValidCallback(h);
  if (irq & 0x0010) HAL_SUBGHZ_HeaderValidCallback(h);
  if (irq & 0x0020) HAL_SUBGHZ_HeaderErrorCallback(h);
  if (irq & 0x0040) HAL_SUBGHZ_CRCErrorCallback(h);
  if (irq & 0x0180) HAL_SUBGHZ_CADStatusCallback(h, (irq & 0x0100) ? HAL_SUBGHZ_CAD_DETECTED : HAL_SUBGHZ_CAD_CLEAR);
  if (irq & 0x0200) HAL_SUBGHZ_RxTxTimeoutCallback(h);
  if (irq & 0x4000) HAL_SUBGHZ_LrFhssHopCallback(h);
}

void HAL_GPIO_Init(GPIO_TypeDef *port, GPIO_InitTypeDef *init) {
  for (int n = 0; n < 16; ++n) {
    if (!(init->Pin & (1u << n))) continue;
    PinConfig c;
    c.mode = init->Mode, c.pull = init->Pull, c.speed = init->Speed, c.alternate = init->Alternate;
    const std::string name = pin_name(port, 1u << n);
    board().config[name] = c;
    board().log.push_back(name + " config");
  }
}

void HAL_GPIO_DeInit(GPIO_TypeDef *port, uint32_t pins) {
  for (int n = 0; n < 16; ++n) {
    if (!(pins & (1u << n))) continue;
    const std::string name = pin_name(port, 1u << n);
    board().config[name] = PinConfig{};
    board().log.push_back(name + " reset");
  }
}

void HAL_GPIO_WritePin(GPIO_TypeDef *port, uint16_t pin, GPIO_PinState state) {
  const std::string name = pin_name(port, pin);
  board().level[name] = state == GPIO_PIN_SET ? 1 : 0;
  board().log.push_back(name + "=" + std::to_string(board().level[name]));
}

}  // extern "C"
