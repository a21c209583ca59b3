// The result rules of the catalogue, each named by the tool whose row states it (the three
// operation tools share one). The allow-lists are written out member by member: they decide what
// an agent may read of the runtime's records.
#pragma once

#include "cmd/kestrelvane-mcp/result_filter.hpp"

namespace kv::mcp {

ResultRule connectionsListResult();
ResultRule sessionsListResult();
ResultRule sessionsReadResult();
ResultRule operationResult();  // commands_run, operations_get, operations_interrupt
ResultRule filesReadResult();

ResultRule projectsListResult();
ResultRule projectsContextResult();
ResultRule savedProjectResult();  // projects_save, projects_restore
ResultRule projectsDeleteResult();
ResultRule projectsHistoryResult();
ResultRule projectsActivityResult();
ResultRule projectsCommentResult();
ResultRule runbooksPrepareResult();
ResultRule presetsListResult();
ResultRule presetsPrepareResult();
ResultRule serversHealthResult();
ResultRule filesPinsResult();
ResultRule filesHistoryResult();
ResultRule filesVersionReadResult();

}  // namespace kv::mcp
