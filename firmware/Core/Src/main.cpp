// The node application: start-up, the reporting cycle, the debug console.
//
// One main loop, no operating system. The cycle asks the meter for its input
// registers, waits for the answer with a time-out and two repeated requests,
// decodes it (or puts an error code in its place), sends the report frames and
// rests; the watchdog is refreshed once per cycle. Built with
// VANTOREL_SINGLE_PHASE=1 the same loop reports one phase's power, voltage,
// current and power factor in a single frame per cycle.
#include "main.h"

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "MODBUS_master.h"
#include "ORVIK_LoRa.h"
#include "crc16.h"
#include "gpio.h"
#include "iwdg.h"
#include "node_config.h"
#include "radio.h"
#include "subghz.h"
#include "usart.h"

// Response time-out in ms, counted from the end of the request. An answer
// completing at exactly this age is still taken.
static constexpr uint32_t SENSOR_TIMEOUT = CONFIG_SENSOR_TIMEOUT;
// Answer to a read of 74 input registers: address, function, byte count,
// 148 register bytes, CRC.
static constexpr uint16_t SENSOR_ANSWER_LEN = 153;
// Heap block per request attempt; only the first SENSOR_ANSWER_LEN bytes are used.
static constexpr size_t SENSOR_BUFFER_LEN = 4 * SENSOR_ANSWER_LEN;
// Time-out of the blocking request transmission (8 bytes take about 8.3 ms).
static constexpr uint32_t SENSOR_CMD_TIMEOUT = 100;
// The meter line is one pair that only one end may drive at a time: before
// every request it must have been quiet for 3.5 characters (11 bits each at
// 9600 baud: 4.01 ms). A tick difference above the rounded-up figure (5 at
// 9600 baud) is at least that long however the ticks fall.
static constexpr uint32_t SENSOR_BAUD_RATE = CONFIG_SENSOR_BAUD_RATE;
static constexpr uint32_t LINE_QUIET_MS = (35 * 11 * 100 + SENSOR_BAUD_RATE - 1) / SENSOR_BAUD_RATE;
static_assert(SENSOR_BAUD_RATE != 9600 || LINE_QUIET_MS == 5, "3.5 characters at 9600 baud round up to 5 ms");
// The longest the node waits for that quiet: a late answer begun just
// before the wait needs one whole answer (10 bits a character) and the
// quiet after it. A line busy for longer is a meter that is not answering
// this node, and waiting more would only stretch the cycle towards the
// watchdog. 165 ms at 9600 baud.
static constexpr uint32_t LINE_WAIT_MS =
    (SENSOR_ANSWER_LEN * 10 * 1000 + SENSOR_BAUD_RATE - 1) / SENSOR_BAUD_RATE + LINE_QUIET_MS;
static_assert(SENSOR_BAUD_RATE != 9600 || LINE_WAIT_MS == 165, "an answer and the quiet after it at 9600 baud");
// Time-outs (counted within one cycle) that still lead to a repeated request.
static constexpr uint8_t SENSOR_RETRY_LIMIT = 2;
// A sequence number above this is followed by 0.
static constexpr uint16_t SEQUENCE_LIMIT = 65000;
// Rest at the end of every cycle, before the watchdog refresh.
static constexpr uint32_t REST_MS = CONFIG_REST_MS;
#if !VANTOREL_SINGLE_PHASE
// Pause between the voltage frame and the current frame.
static constexpr uint32_t FRAME_GAP_MS = CONFIG_FRAME_GAP_MS;
#endif
// The meter's Modbus address.
static constexpr uint8_t SENSOR_SLAVE_ADDRESS = CONFIG_SENSOR_SLAVE_ADDRESS;
static_assert(SENSOR_SLAVE_ADDRESS >= 1 && SENSOR_SLAVE_ADDRESS <= 247, "a slave answers only at 1 to 247");

// CRC-16 of the request's first six bytes, computed by the compiler so the
// request stays a constant whatever the meter's address.
static constexpr uint16_t request_crc(uint8_t address) {
  const uint8_t head[6] = {address, 0x04, 0x00, 0x00, 0x00, 0x4A};
  uint16_t crc = 0xFFFF;
  for (uint8_t byte : head) {
    crc = static_cast<uint16_t>(crc ^ byte);
    for (int bit = 0; bit < 8; bit++)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}
static_assert(request_crc(1) == 0xFD71, "the request to device 1 is closed by 0xFD71");

// Offset in the answer of the first byte of input register r.
static constexpr uint16_t answer_offset(uint16_t r) { return static_cast<uint16_t>(3 + 2 * r); }

// Application state. Everything is touched by the main loop only, except
// sensor_rx_flag, which the meter line's interrupt raises.
LoRa_sensor elec_meter;
STATE state;
uint32_t t;
// Read input registers 0..73 of the meter, closed by its CRC-16 (low byte
// first; 0xFD71 for device 1).
const uint8_t sensor_cmd[8] = {SENSOR_SLAVE_ADDRESS,
                               0x04,
                               0x00,
                               0x00,
                               0x00,
                               0x4A,
                               static_cast<uint8_t>(request_crc(SENSOR_SLAVE_ADDRESS) & 0xFF),
                               static_cast<uint8_t>(request_crc(SENSOR_SLAVE_ADDRESS) >> 8)};
uint8_t *sensor_data;
volatile bool sensor_rx_flag;
// Tick at which a byte from the meter was last seen, and how many the armed
// reception still waited for then.
uint32_t sensor_rx_tick;
uint16_t sensor_rx_left;
uint8_t sensor_timeout_count;
uint8_t sensor_err;
data_4B temp_val;
uint8_t tx_buf[SIZE_BUFF_SEND];

#if VANTOREL_SINGLE_PHASE
// Last accepted values; an error cycle leaves them as they were.
float power;
float voltage;
float current;
float cos_phi;
#else
// The identifier as printed at start-up (the frames take theirs from elec_meter).
uint8_t UID[12];
#endif

extern "C" void UART_printf(const char *fmt, ...) {
  // Static, so a call costs no stack for the text.
  static char buffer[600];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  if (n < 0) return;  // formatting failed: nothing trustworthy to send
  uint16_t count = static_cast<uint16_t>(strlen(buffer));
  if (count == 0) return;
  HAL_UART_Transmit(&huart2, reinterpret_cast<const uint8_t *>(buffer), count, HAL_MAX_DELAY);
}

// Kept out of line: where the node stopped is then this function, for a
// debugger's backtrace and breakpoint as for any other tool that names the
// place, instead of whichever caller the loop was folded into.
extern "C" __attribute__((noinline)) void Error_Handler(void) {
  __disable_irq();
  for (;;) {
    PLATFORM_HALT("Error_Handler");
  }
}

extern "C" void SystemClock_Config(void) {
  RCC_OscInitTypeDef osc;
  RCC_ClkInitTypeDef clk;
  memset(&osc, 0, sizeof osc);
  memset(&clk, 0, sizeof clk);

  // Range 1 before the MSI goes above 16 MHz: range 2 cannot run 48 MHz.
  __HAL_PWR_VOLTAGESCALING_CONFIG(PWR_REGULATOR_VOLTAGE_SCALE1);

  osc.OscillatorType = RCC_OSCILLATORTYPE_MSI | RCC_OSCILLATORTYPE_LSI;
  osc.MSIState = RCC_MSI_ON;
  osc.MSICalibrationValue = RCC_MSICALIBRATION_DEFAULT;
  osc.MSIClockRange = RCC_MSIRANGE_11;
  osc.LSIDiv = RCC_LSI_DIV1;
  osc.LSIState = RCC_LSI_ON;
  osc.PLL.PLLState = RCC_PLL_NONE;
  if (HAL_RCC_OscConfig(&osc) != HAL_OK) Error_Handler();

  clk.ClockType =
      RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2 | RCC_CLOCKTYPE_HCLK3;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_MSI;
  clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
  clk.APB1CLKDivider = RCC_HCLK_DIV1;
  clk.APB2CLKDivider = RCC_HCLK_DIV1;
  clk.AHBCLK3Divider = RCC_SYSCLK_DIV1;
  if (HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2) != HAL_OK) Error_Handler();
}

// Any completed reception raises the flag; only the meter line ever has one armed.
extern "C" void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart) {
  (void)huart;
  sensor_rx_flag = true;
}

// The only radio interrupt enabled is TX done, and nothing waits for it.
void RadioOnDioIrq(RadioIrqMasks_t radioIrq) { (void)radioIrq; }

#if !VANTOREL_SINGLE_PHASE
void LoRa_frame_init(void) {
  const uint8_t *ID = reinterpret_cast<const uint8_t *>(UID64_BASE);
  for (uint8_t i = 0; i <= 11; i++) {
    UID[i] = *ID;
    ID++;
  }
}
#endif

// Ends the reception armed for this attempt (a late answer must not land in a
// released block) and gives the block back.
static void sensor_release(void) {
  HAL_UART_AbortReceive(&huart1);
  free(sensor_data);
  sensor_data = nullptr;
}

// Lets the meter finish whatever it is sending, dropping it, until the line
// has been quiet for LINE_QUIET_MS since its last byte; a character still
// arriving (BUSY) or received and unread (RXNE) is a line that is not quiet.
// On a quiet line the receiver is left empty and its error flags clear.
// False when it is still busy after LINE_WAIT_MS: a babbling meter cannot
// hold up the cycle.
static bool line_wait_quiet(void) {
  const uint32_t start = HAL_GetTick();
  for (uint32_t now = start;; now = HAL_GetTick()) {
    // One read for both: what it shows is one instant of the receiver.
    const uint32_t isr = huart1.Instance->ISR;
    if (isr & (UART_FLAG_RXNE | UART_FLAG_PE | UART_FLAG_FE | UART_FLAG_NE | UART_FLAG_ORE)) {
      __HAL_UART_SEND_REQ(&huart1, UART_RXDATA_FLUSH_REQUEST);
      __HAL_UART_CLEAR_FLAG(&huart1, UART_CLEAR_PEF | UART_CLEAR_FEF | UART_CLEAR_NEF | UART_CLEAR_OREF);
    }
    if (isr & (UART_FLAG_RXNE | UART_FLAG_BUSY)) sensor_rx_tick = now;
    if (now - sensor_rx_tick > LINE_QUIET_MS) return true;
    if (now - start > LINE_WAIT_MS) return false;
  }
}

// An attempt that got no answer: repeat the request (which first waits for
// a quiet line), or after the third give up and report the cycle without
// values.
static void sensor_attempt_failed(void) {
  // Whatever becomes of the block, nothing more may be written into it.
  HAL_UART_AbortReceive(&huart1);
  sensor_timeout_count++;
  if (sensor_timeout_count > SENSOR_RETRY_LIMIT) {
    // The block stays for READ_SENSOR to release.
    sensor_timeout_count = 0;
    sensor_err = 1;
    state = READ_SENSOR;
    return;
  }
  free(sensor_data);
  sensor_data = nullptr;
  state = SEND_CMD;
}

static void sensor_request(void) {
  // Never over the meter: a line that does not go quiet in time costs this
  // attempt, and no request goes out (nor is a block taken for it).
  if (!line_wait_quiet()) {
    sensor_attempt_failed();
    return;
  }
  sensor_data = static_cast<uint8_t *>(malloc(SENSOR_BUFFER_LEN));
  if (sensor_data == nullptr) {
    // Nothing to receive into: this attempt is lost like an unanswered one.
    sensor_attempt_failed();
    return;
  }
  // The receiver is empty (the quiet line left it so): stale bytes or a
  // half answer from before cannot become the head of this answer. A flag
  // raised by an earlier reception must not be taken for this one.
  sensor_rx_flag = false;
  // Armed before the request goes out, so no answer byte arrives unarmed.
  HAL_UART_Receive_IT(&huart1, sensor_data, SENSOR_ANSWER_LEN);
  sensor_rx_left = SENSOR_ANSWER_LEN;
  HAL_UART_Transmit(&huart1, sensor_cmd, sizeof sensor_cmd, SENSOR_CMD_TIMEOUT);
  if (huart1.RxXferCount != SENSOR_ANSWER_LEN) {
    // The meter talked while the request went out: the two collided, the
    // meter got the request garbled and drops it, and what arrived is
    // damaged. The attempt is lost already.
    sensor_rx_tick = HAL_GetTick();
    sensor_attempt_failed();
    return;
  }
  t = HAL_GetTick();
  state = WAIT_SENSOR;
}

// One check per pass of the loop. The flag comes first: an answer that has
// completed is taken even when the time-out has passed as well.
static void sensor_wait(void) {
  if (sensor_rx_flag) {
    sensor_rx_flag = false;
    sensor_err = 0;
    // Each cycle gets its full set of requests.
    sensor_timeout_count = 0;
    state = READ_SENSOR;
  } else {
    const uint32_t now = HAL_GetTick();
    if (huart1.RxXferCount != sensor_rx_left) {
      sensor_rx_left = huart1.RxXferCount;
      sensor_rx_tick = now;
    }
    if (static_cast<uint32_t>(now - t) > SENSOR_TIMEOUT) sensor_attempt_failed();
  }
}

// The 32-bit float in the answer at byte offset p, register high half first.
static float answer_float(uint16_t p) {
  temp_val = MODBUS_4B_DataParse(sensor_data[p], sensor_data[p + 1], sensor_data[p + 2], sensor_data[p + 3], BE);
  return temp_val.float_val;
}

static void values_set_error(float code) {
  elec_meter.send_val[0] = code;
  for (int i = 1; i < NUM_PARAMETER; i++) elec_meter.send_val[i] = 0.0f;
}

#if VANTOREL_SINGLE_PHASE
static void values_decode(void) {
  voltage = answer_float(answer_offset(0));
  current = answer_float(answer_offset(6));
  power = answer_float(answer_offset(72));
  cos_phi = answer_float(answer_offset(30));
  elec_meter.send_val[0] = power;
  elec_meter.send_val[1] = voltage;
  elec_meter.send_val[2] = current;
  elec_meter.send_val[3] = cos_phi;
  UART_printf("Power:   %f\n", static_cast<double>(power));
  UART_printf("Voltage: %f\n", static_cast<double>(voltage));
  UART_printf("Current: %f\n", static_cast<double>(current));
  UART_printf("Cos phi: %f\n\n", static_cast<double>(cos_phi));
}
#else
static void values_decode(void) {
  float voltage[3];
  float current[3];
  for (uint16_t i = 0; i < 3; i++) voltage[i] = answer_float(answer_offset(static_cast<uint16_t>(2 * i)));
  for (uint16_t i = 0; i < 3; i++) current[i] = answer_float(answer_offset(static_cast<uint16_t>(6 + 2 * i)));
  for (int i = 0; i < 3; i++) {
    elec_meter.send_val[i] = voltage[i];
    elec_meter.send_val[3 + i] = current[i];
  }
  UART_printf("Voltage 1: %f\n", static_cast<double>(voltage[0]));
  UART_printf("Voltage 2: %f\n", static_cast<double>(voltage[1]));
  UART_printf("Voltage 3: %f\n", static_cast<double>(voltage[2]));
  UART_printf("current 1: %f\n", static_cast<double>(current[0]));
  UART_printf("current 2: %f\n", static_cast<double>(current[1]));
  UART_printf("current 3: %f\n", static_cast<double>(current[2]));
  UART_printf("\n=================================================\n");
}
#endif

// ..., 65000, 65001, 0, 1, ...
static void sequence_advance(void) {
  uint16_t old = elec_meter.sequence;
  elec_meter.sequence = old > SEQUENCE_LIMIT ? 0 : static_cast<uint16_t>(old + 1);
}

static void sensor_read(void) {
  if (sensor_err == 1) {
    values_set_error(LORA_ERR_NO_ANSWER);
  } else if (CRC_check(sensor_data, SENSOR_ANSWER_LEN)) {
    values_decode();
  } else {
    values_set_error(LORA_ERR_BAD_CRC);
  }
  sensor_err = 0;
  sensor_release();
  sequence_advance();
#if VANTOREL_SINGLE_PHASE
  LoRa_data_framing(elec_meter, tx_buf);
#endif
  state = LORA_SEND;
}

static void report_send(void) {
  UART_printf("%f, %f, %f, %f\n", static_cast<double>(elec_meter.send_val[0]),
              static_cast<double>(elec_meter.send_val[1]), static_cast<double>(elec_meter.send_val[2]),
              static_cast<double>(elec_meter.send_val[3]));
#if VANTOREL_SINGLE_PHASE
  RadioSend(tx_buf, SIZE_BUFF_SEND);
#else
  int lenght = LoRa_data_framing(SEND_VOLTAGE_PAYLOAD, elec_meter, tx_buf);
  UART_printf("Lenght of buffer voltage framed: %d\n", lenght);
  RadioSend(tx_buf, SIZE_BUFF_SEND);
  // The radio has copied the frame; the buffer is free for the next one.
  HAL_Delay(FRAME_GAP_MS);
  lenght = LoRa_data_framing(SEND_CURRENT_PAYLOAD, elec_meter, tx_buf);
  UART_printf("Lenght of buffer current framed: %d\n", lenght);
  RadioSend(tx_buf, SIZE_BUFF_SEND);
#endif
  state = SLEEP;
}

static void cycle_rest(void) {
  HAL_Delay(REST_MS);
  HAL_IWDG_Refresh(&hiwdg);
  state = SEND_CMD;
}

int main(void) {
  uint32_t rnd = 0;

  HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_SUBGHZ_Init();
  MX_USART2_UART_Init();
  MX_IWDG_Init();  // from here on the watchdog runs
  MX_USART1_UART_Init();

  elec_meter = LoRa_sensor_init();
  state = SEND_CMD;
  UART_printf("\nVANTOREL\n");

  RadioInit(RadioOnDioIrq);
  // Nodes powered up together must not report in lockstep.
  rnd = RadioRandom();
  HAL_Delay(rnd & 0xFF);
  HAL_IWDG_Refresh(&hiwdg);

#if !VANTOREL_SINGLE_PHASE
  LoRa_frame_init();
  UART_printf("UUID: ");
  for (int i = 0; i < 12; i++) UART_printf("%02X", UID[i]);
  UART_printf("\n\r");
#endif

  for (;;) {
    switch (state) {
      case SEND_CMD: sensor_request(); break;
      case WAIT_SENSOR: sensor_wait(); break;
      case READ_SENSOR: sensor_read(); break;
      case LORA_SEND: report_send(); break;
      case SLEEP: cycle_rest(); break;
      default: state = SEND_CMD; break;
    }
  }
}
