// A serial line between a node USART and a device (the meter, a terminal).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// The device at the far end of a line.
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  // The node finished sending 'byte' on this line (its stop bit is out), at the clock's now().
  virtual void from_node(uint8_t byte) = 0;
  // The same, but the device itself drove the pair during that byte, so what
  // reached its receiver is damaged ('byte' is the garbled value).
  virtual void from_node_collided(uint8_t byte) { from_node(byte); }
};

// What a receiver reads when both ends drive a half-duplex pair during its
// byte: never the byte that was sent.
inline uint8_t collided_byte(uint8_t sent, uint8_t other) {
  return static_cast<uint8_t>(sent ^ (other ? other : 0xFF));
}

// What a receiver flags with a byte besides its value: a stop bit that was
// low (framing), samples within a bit that disagreed (noise), a byte before
// it lost because the receiver had not been read (overrun).
enum class LineFlaw : uint8_t { none, framing, noise, overrun };

// The line as the device sees it. Bytes towards the node are serialised at
// the device's own rate: each occupies 10 bit times, back to back after those
// already queued, and reaches the node's receiver when its stop bit ends.
class SerialLine {
 public:
  virtual ~SerialLine() = default;
  virtual void to_node(const uint8_t *data, size_t len) = 0;
  // One byte whose stop bit is missing: the receiver sees a framing error.
  virtual void to_node_framing_error(uint8_t byte) = 0;
  // One byte the receiver flags; a line that cannot flag sends it as it is.
  virtual void to_node_flawed(uint8_t byte, LineFlaw flaw) {
    if (flaw == LineFlaw::framing) to_node_framing_error(byte);
    else to_node(&byte, 1);
  }
  // Bits per second the device talks at.
  virtual uint32_t baud() const = 0;
  // Bytes still queued towards the node.
  virtual size_t pending() const = 0;
};

}  // namespace sim
