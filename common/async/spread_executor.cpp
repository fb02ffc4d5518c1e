/*
 * Asks the SpreadService on an executor's context where new work should go.
 */
#include "common/async/spread_executor.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace quibex::async {

boost::asio::any_io_executor spread_executor(const boost::asio::any_io_executor& near) {
  if (!near) return near;
  auto& context = boost::asio::query(near, boost::asio::execution::context);
  // Checked first because use_service would add the missing service.
  if (!boost::asio::has_service<SpreadService>(context)) return near;
  auto next = boost::asio::use_service<SpreadService>(context).next();
  // Empty before attach() or after shutdown().
  return next ? next : near;
}

}  // namespace quibex::async
