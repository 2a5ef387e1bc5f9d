// Helpers of the handlers for building records.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "core/engine.hpp"

namespace tavro::morv {

// A tape entry of type E for the pair (P on side sP, Q on side sQ).
template <class E>
std::unique_ptr<E> new_entry(CircuitNode *P, CircuitNode *Q, int sP, int sQ) {
  auto entry = std::make_unique<E>();
  entry->P = P;
  entry->Q = Q;
  entry->side_P = sP;
  entry->side_Q = sQ;
  return entry;
}

// The Python object of a node (nodes are always Python-owned).
inline nanobind::object node_object(const CircuitNode *node) {
  return nanobind::borrow(nanobind::find(node));
}

}  // namespace tavro::morv
