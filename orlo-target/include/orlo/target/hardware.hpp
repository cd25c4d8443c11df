#pragma once

// The supported hardware target and its constant exchange parameters.

#include <cstddef>
#include <cstdint>

#include "orlo/target/topology.hpp"

namespace orlo::target {

// Exchange parameters of one target. Only maximum_transfer_words is consulted
// by the scheduler; the other fields describe the target for other tools.
struct ExchangeConstants {
  std::size_t plan_words;
  std::uint32_t maximum_transfer_words;
  std::uint32_t window_base;
  std::uint32_t window_bytes;
  std::uint32_t host_short_maximum_bytes;
  std::uint32_t host_long_maximum_bytes;
  std::uint32_t tile_to_host_maximum_bytes;
  std::uint32_t host_page_bytes;
  std::uint32_t host_to_tile_window_bytes;
  std::uint32_t tile_mux_host;
  std::uint32_t tile_mux_exchange;
  std::uint32_t xreq_bitmap0_bits;
  std::uint8_t incoming_mux;
  std::uint8_t incoming_mux_pair;
  std::uint8_t incoming_format;
  std::uint8_t incoming_base;
  std::uint8_t incoming_dcount;
  std::uint8_t outgoing_base;
  std::uint32_t internal_exchange_dcount;
  std::uint32_t tile_to_host_minimum_payload_events;
  std::uint32_t host_to_tile_stream_end_bits;
  std::uint32_t host_command_route_cycles;

  friend constexpr bool operator==(const ExchangeConstants&, const ExchangeConstants&) = default;
};

inline constexpr ExchangeConstants orlo21_exchange_constants{
    .plan_words = 9,
    .maximum_transfer_words = 4148,
    .window_base = 0x50000,
    .window_bytes = 0x8000,
    .host_short_maximum_bytes = 60,
    .host_long_maximum_bytes = 1024,
    .tile_to_host_maximum_bytes = 256,
    .host_page_bytes = 4096,
    .host_to_tile_window_bytes = 16384,
    .tile_mux_host = 0x600,
    .tile_mux_exchange = 0x640,
    .xreq_bitmap0_bits = 24,
    .incoming_mux = 0xA0,
    .incoming_mux_pair = 0xA1,
    .incoming_format = 0xA3,
    .incoming_base = 0xA4,
    .incoming_dcount = 0xA6,
    .outgoing_base = 0xA7,
    .internal_exchange_dcount = 1,
    .tile_to_host_minimum_payload_events = 18,
    .host_to_tile_stream_end_bits = 0x0C000000,
    .host_command_route_cycles = 73,
};

// The single supported target, Orlo21.
struct HardwareTarget {
  enum class Kind : std::uint8_t { Orlo21 };

  Kind kind = Kind::Orlo21;

  // The constant exchange parameters, valid for the program's whole life.
  static const ExchangeConstants& exchange();
  // A freshly built X612 topology (1472 tiles).
  static Topology topology();

  friend constexpr bool operator==(const HardwareTarget&, const HardwareTarget&) = default;
};

}  // namespace orlo::target
