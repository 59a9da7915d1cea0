#include "corvane/runtime/spawn.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace corvane {

bool is_operation_aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace corvane
