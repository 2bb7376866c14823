// The chat room as a visitor uses it: the login, post and exit requests,
// the users a run plays, and the batch steps most runs begin and end with
// (log everyone in, open every board, leave tidily).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client.h"

namespace chat_load {

std::string LoginRequest(const std::string& name);
std::string PostRequest(const std::string& id, const std::string& text);
std::string ExitRequest(const std::string& id);
// The user id in a login answer; empty when there is none.
std::string ExtractId(const std::string& answer);

struct User {
  std::string name;
  std::string id;
  BoardRec* rec = nullptr;  // current board
  uint64_t conn = 0;        // current board connection, 0 if none
  bool poster = false;
  bool gone = false;  // abandoned or known to be removed
  bool busy = false;  // a close/reopen or a re-login is under way
};

// Runs `count` jobs with at most `width` in flight. Each job gets its index
// and a completion to call once. True when all completed in time; a job that
// completes after that launches nothing.
bool RunBatch(Loop& loop, int count, int width, int64_t deadline,
              std::function<void(int, std::function<void()>)> job);
// Calls `fn` the first time it is called, never again.
std::function<void()> Once(std::function<void()> fn);

// Logs every user in; false unless all got an id in time.
bool LoginAll(Loop& loop, std::vector<User>& users, int width, int64_t deadline);
// Opens user u's board with a new record in `recs` and makes both the user's
// current ones.
Conn* OpenUserBoard(Loop& loop, std::vector<User>& users,
                    std::vector<std::unique_ptr<BoardRec>>& recs, int u);
// Opens every user's board; true when every page arrived in time.
bool OpenAllBoards(Loop& loop, std::vector<User>& users, std::vector<std::unique_ptr<BoardRec>>& recs,
                   int width, int64_t deadline);
// One plain request; `done` gets the whole answer (empty if none), the
// latency and the errno that ended it (0 for an orderly end). `source` as
// for Loop::Open.
void Fetch(Loop& loop, std::string request, std::function<void(const std::string&, int64_t, int)> done,
           uint32_t source = 0);
// Leaves the room tidy for the next run on the same server: boards are
// closed first, so the exits that follow have no board to tell.
void LeaveAll(Loop& loop, std::vector<User>& users);
// Waits until no keep-alive tick is under way: every board has seen the same
// number of keep-alives and the last one is older than `quiet`.
bool WaitNoTick(Loop& loop, const std::vector<User>& users, int64_t quiet, int64_t deadline);

}  // namespace chat_load
