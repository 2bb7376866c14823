// The runs chat_load offers, one function each, as main.cc's table calls
// them. Each prints its figures and returns the process's exit status: 0
// when the run could be carried out, whatever the figures say.
#pragma once

#include "client.h"
#include "probe.h"
#include "support.h"

namespace chat_load {

using Command = int (*)(const Args&, Loop&, ServerProbe&);

// delivery.cc: one message to N boards; the machine's own floor for it.
int CmdDeliver(const Args& a, Loop& loop, ServerProbe& probe);
int CmdSendFloor(const Args& a, Loop& loop, ServerProbe& probe);
// capacity.cc: the connection pool filled with boards and idle clients.
int CmdCapacity(const Args& a, Loop& loop, ServerProbe& probe);
// hostile.cc: clients that misbehave on the wire.
int CmdSlowloris(const Args& a, Loop& loop, ServerProbe& probe);
int CmdPendingCap(const Args& a, Loop& loop, ServerProbe& probe);
int CmdGarbage(const Args& a, Loop& loop, ServerProbe& probe);
int CmdResetFile(const Args& a, Loop& loop, ServerProbe& probe);
int CmdResetBroadcast(const Args& a, Loop& loop, ServerProbe& probe);
int CmdNoReader(const Args& a, Loop& loop, ServerProbe& probe);
int CmdBigFragment(const Args& a, Loop& loop, ServerProbe& probe);
int CmdStall(const Args& a, Loop& loop, ServerProbe& probe);
// limits.cc: attacks on the room's safety limits, each followed by a visitor.
int CmdIdleFlood(const Args& a, Loop& loop, ServerProbe& probe);
int CmdHeldRequests(const Args& a, Loop& loop, ServerProbe& probe);
int CmdHalfClose(const Args& a, Loop& loop, ServerProbe& probe);
int CmdBigMessage(const Args& a, Loop& loop, ServerProbe& probe);
int CmdBoards(const Args& a, Loop& loop, ServerProbe& probe);
int CmdLongNames(const Args& a, Loop& loop, ServerProbe& probe);
int CmdFillRoom(const Args& a, Loop& loop, ServerProbe& probe);
int CmdOutputBudget(const Args& a, Loop& loop, ServerProbe& probe);
// chatload.cc: many boards and posters for a while, with churn and resets.
int CmdChatLoad(const Args& a, Loop& loop, ServerProbe& probe);
// siege.cc: every attack at once for minutes, and a visitor meanwhile.
int CmdSiege(const Args& a, Loop& loop, ServerProbe& probe);
// horde.cc: thousands of addresses logging in without a board, beside a
// visitor who comes every 2 s.
int CmdHorde(const Args& a, Loop& loop, ServerProbe& probe);
// room_scale.cc: the room at scale: one message, five at once, one a
// second, with "GET /" timed throughout.
int CmdRoom(const Args& a, Loop& loop, ServerProbe& probe);
// idle_boards.cc: a full room that says nothing, its boards opened in
// batches and held.
int CmdIdleBoards(const Args& a, Loop& loop, ServerProbe& probe);
// crowd.cc: a crowd joining as fast as it can, five at once, then a lively
// room: does the room keep up?
int CmdCrowd(const Args& a, Loop& loop, ServerProbe& probe);
// faults.cc: a watched room while the server is stopped, ended or short
// of memory, or while boards stop reading; a server short of descriptors.
int CmdWatch(const Args& a, Loop& loop, ServerProbe& probe);
int CmdSqueeze(const Args& a, Loop& loop, ServerProbe& probe);
// check.cc: the health check alone.
int CmdCheck(const Args& a, Loop& loop, ServerProbe& probe);

}  // namespace chat_load
