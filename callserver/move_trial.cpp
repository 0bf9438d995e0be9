/*
 * Stateless arithmetic that judges a move from call rates before and after it.
 */
#include "callserver/move_trial.h"

namespace velmorin::callserver {

bool MovePaid(const MoveTrial& trial, double calls_per_connection_after) {
  // The second test also keeps the unsigned subtraction below from wrapping and `left` above zero.
  if (trial.calls_per_connection <= 0 || trial.moved >= trial.connections) return true;
  const double left = static_cast<double>(trial.connections - trial.moved);
  const double bottleneck_gain = static_cast<double>(trial.connections) / left - 1;
  // Moving 2 of 8 connections at 300 calls each needs about 325 afterwards.
  return calls_per_connection_after >= trial.calls_per_connection * (1 + bottleneck_gain / 4);
}

}  // namespace velmorin::callserver
