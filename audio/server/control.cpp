// Reading connections, cutting lines and the control connection's requests.
#include <sys/socket.h>

#include <cerrno>

#include "audio/compiler/state_keys.h"
#include "audio/engine/engine.h"
#include "audio/engine/state_store.h"
#include "audio/host/host.h"
#include "audio/server/engine_server_impl.h"

namespace tarnel::audio {

void EngineServer::Impl::readFrom(Conn& conn) {
  char chunk[65536];
  std::size_t taken = 0;
  // The cap is tested before each recv, so a pass can overshoot it by less than one chunk: with
  // 1048575 bytes taken, one more read of up to 65536 still happens.
  while (!conn.closed) {
    if (taken >= kReadPerPass) break;
    const ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      receive(conn, std::string_view(chunk, static_cast<std::size_t>(n)));
      continue;
    }
    // A result of 0 is the peer's orderly end of stream. EAGAIN, EWOULDBLOCK and EINTR only end
    // the reading for this pass and leave the connection open; other errors close it.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      conn.closed = true;
      return;
    }
    break;
  }
  // The role is looked at after the loop because a hello read inside it may just have made this
  // connection a source. Running once per pass also lets packets split across chunks be joined in
  // packetBuffer first.
  if (!conn.closed && conn.role == kSource) consumePackets(conn);
}

void EngineServer::Impl::receive(Conn& conn, std::string_view chunk) {
  if (conn.closed) return;
  switch (conn.role) {
    case kSink:
    case kMeters:
      return;
    case kSource:
      conn.packetBuffer.insert(conn.packetBuffer.end(), chunk.begin(), chunk.end());
      return;
    default:
      break;
  }
  // A connection that is closing (refused, or replaced by another controller) has nothing more
  // to say: what it sends is dropped unread.
  if (conn.closeAfterFlush) return;
  // What the buffer already holds was searched by earlier calls and contains no newline, so the
  // search can begin at the new bytes. A long line arriving in many chunks is therefore not
  // rescanned each time.
  const std::size_t searchFrom = conn.lineBuffer.size();
  conn.lineBuffer.append(chunk);
  // The limit is tested before cutting, so it counts the unfinished line together with everything
  // in the new chunk.
  if (conn.lineBuffer.size() > kAttachedLineLimit) {
    conn.closed = true;
    conn.lineBuffer.clear();
    return;
  }
  cutLines(conn, searchFrom);
  // The unfinished line of a peer that has not attached or said hello stays short.
  if (conn.role == kRoleNone && conn.lineBuffer.size() > kUnattachedLineLimit) {
    conn.closed = true;
  }
  if (conn.closed || conn.closeAfterFlush) {
    conn.lineBuffer.clear();
    conn.lineBuffer.shrink_to_fit();
  }
}

// Handles lines in order and tests the connection's state again before each one, because the line
// just handled may have closed the connection or changed its role. Handled lines are skipped by
// moving start and erased together at the end, so many short lines cost one move of the buffer.
void EngineServer::Impl::cutLines(Conn& conn, std::size_t searchFrom) {
  std::string& buffer = conn.lineBuffer;
  std::size_t start = 0;
  while (!conn.closed && !conn.closeAfterFlush) {
    if (conn.role == kSink || conn.role == kMeters) {
      // Everything after the hello is ignored, lines included.
      buffer.clear();
      return;
    }
    if (conn.role == kSource) {
      // Bytes that came with the hello are the first packets.
      conn.packetBuffer.insert(conn.packetBuffer.end(), buffer.begin() + start, buffer.end());
      buffer.clear();
      return;
    }
    // With "ab" left over and "c\nde\n" arriving, searchFrom is 2: the first newline is found at 3
    // and gives "abc", start becomes 4, and the next one at 6 gives "de".
    const std::size_t end = buffer.find('\n', std::max(start, searchFrom));
    if (end == std::string::npos) break;
    std::string line = buffer.substr(start, end - start);
    start = end + 1;
    // Accepts CRLF line ends too; a line that is empty without its '\r' is skipped and gets no
    // answer.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (conn.control) {
      onControlLine(conn, line);
    } else {
      onStreamLine(conn, line);
    }
  }
  // Keeps just the unfinished tail, which the next chunk continues.
  buffer.erase(0, start);
}

namespace {

// A refusal of an unattached peer's request never builds what the request carries: an
// "apply" is judged by the shape of its line alone. Returns true when the line was judged.
bool judgeUnattachedApply(const std::string& line, bool& parses, std::optional<std::int64_t>& id) {
  json::Document doc(line);
  json::Value root = doc.root();
  // A line that is not a JSON object counts as judged with parses false, which makes the caller
  // close without an answer.
  if (!root.isObject()) {
    parses = false;
    return true;
  }
  json::Value op = root["op"];
  // Returning false hands the line on to the full parser, which is how an attach request gets
  // through.
  if (!op.isString() || op.stringView() != "apply") return false;
  id = requestId(root["id"]);
  parses = root["state"].isObject();
  return true;
}

}  // namespace

// Until a connection has attached, a well-formed request other than an attach with the right
// ticket gets at most one "unauthorized" answer and the connection closes after it; a line that
// does not parse closes it at once, unanswered. Once attached, a bad line is merely answered with
// its error and the connection stays open.
void EngineServer::Impl::onControlLine(Conn& conn, const std::string& line) {
  if (conn.role == kRoleNone) {
    bool parses = false;
    std::optional<std::int64_t> id;
    if (judgeUnattachedApply(line, parses, id)) {
      if (!parses) {
        conn.closed = true;
        return;
      }
      if (id) queue(conn, errorResponse(id, "unauthorized", "The ticket is wrong.") + "\n");
      closeWhenFlushed(conn);
      return;
    }
  }
  auto parsed = parseRequest(line);
  if (RequestError* error = std::get_if<RequestError>(&parsed)) {
    if (conn.role == kRoleNone) {
      conn.closed = true;
    } else if (error->id) {
      queue(conn, errorResponse(error->id, error->code, error->message) + "\n");
    }
    return;
  }
  Request& request = std::get<Request>(parsed);
  if (conn.role == kRoleNone) {
    const auto* attachRequest = std::get_if<AttachRequest>(&request.body);
    if (attachRequest && sameTicket(attachRequest->ticket, ticket)) {
      attach(conn, request.id, *attachRequest);
      return;
    }
    if (request.id) {
      queue(conn, errorResponse(request.id, "unauthorized", "The ticket is wrong.") + "\n");
    }
    closeWhenFlushed(conn);
    return;
  }
  // The pointer decides who may command, not the role: a replaced connection keeps kController
  // while attached already names its successor.
  if (&conn != attached) return;
  handleRequest(conn, request);
}

void EngineServer::Impl::attach(Conn& conn, std::optional<std::int64_t> id,
                                const AttachRequest& request) {
  // The old controller is told and logged about while attached still points to it, so the log
  // event goes to the old connection. The new one's first line is then the answer to its own
  // attach request.
  if (attached) {
    queue(*attached, "{\"ev\":\"replaced\"}\n");
    closeWhenFlushed(*attached);
    log("info", "another server attached; the previous one was told it was replaced");
  }
  conn.role = kController;
  attached = &conn;
  if (id) queue(conn, okResponse(*id, engineFields()) + "\n");
  statusSignature.clear();
  nextStatusMs = 0;
  // A different protocol number does not undo the attach. As attached is already set, the warning
  // also reaches the new controller, behind its answer.
  if (request.protocol != 1) {
    log("warn",
        "the server speaks protocol " + std::to_string(request.protocol) + ", this engine 1");
  }
}

}  // namespace tarnel::audio

namespace tarnel::audio {

namespace {

// The player commands number play 1 ... seek 4 (0 is the picture clock's anchor); the request
// numbers play 0 ... seek 3.
PlayerCommand::Kind commandKind(std::int32_t cmd) {
  // Play goes from 0 to 1 and seek from 3 to 4. There is no range check here, so cmd must already
  // be within 0 to 3.
  return static_cast<PlayerCommand::Kind>(cmd + 1);
}

}  // namespace

// Dispatches on the request's type. Both ok and refuse stay silent when the request has no id, but
// its effects happen all the same.
void EngineServer::Impl::handleRequest(Conn& conn, Request& request) {
  const std::optional<std::int64_t> id = request.id;
  auto ok = [&](std::string_view fields) {
    if (id) queue(conn, okResponse(*id, fields) + "\n");
  };
  auto refuse = [&](std::string_view message) {
    if (id) queue(conn, errorResponse(id, "invalid", message) + "\n");
  };
  std::visit(
      [&](auto& body) {
        using T = std::decay_t<decltype(body)>;
        // A repeated attach on the attached connection just returns the engine fields again; the
        // ticket is not compared a second time.
        if constexpr (std::is_same_v<T, AttachRequest>) {
          ok(engineFields());
        } else if constexpr (std::is_same_v<T, ApplyRequest>) {
          ApplyOutcome outcome = host.apply(body.result);
          // The set of engine-mode players follows the last document that was applied; a refused
          // one leaves it as it was.
          if (outcome.applied && body.result) {
            enginePlayers.clear();
            for (const Player& player : body.result->state.players) {
              if (player.mode == Player::engine) enginePlayers.insert(player.id);
            }
          }
          json::Writer w;
          w.beginObject();
          w.key("rev");
          w.value(outcome.rev);
          w.key("problems");
          writeProblems(w, outcome.problems);
          w.key("meters");
          w.beginObject();
          for (const auto& [key, slot] : outcome.meterIds) {
            w.key(key);
            w.value(slot);
          }
          w.endObject();
          w.endObject();
          ok(members(std::move(w)));
          nextSignatureMs = 0;
        } else if constexpr (std::is_same_v<T, DevicesRequest>) {
          // Passes the id along instead of calling ok, since the answer may have to wait for a
          // scan.
          requestDevices(conn, id, body.refresh);
        } else if constexpr (std::is_same_v<T, TransportRequest>) {
          // In both values -1 stands for "not given", and a negative at also skips the limit
          // below. With the clock at 5000, an at of 7000 is accepted and 7001 is refused.
          const double positionMs = body.positionMs ? *body.positionMs : -1.0;
          const double at = body.at ? *body.at : -1.0;
          if (!host.engine) return refuse("The engine has no document yet.");
          if (at >= 0 && at > host.clock.nowMs() + 2000.0) {
            return refuse("The time is too far ahead.");
          }
          double position = 0.0;
          std::string message;
          if (!host.engine->transport(body.player, commandKind(body.cmd), positionMs, at, position,
                                      message)) {
            return refuse(message);
          }
          json::Writer w;
          w.beginObject();
          w.key("positionMs");
          w.value(position);
          w.endObject();
          ok(members(std::move(w)));
          nextPlayerMs = 0;
        } else if constexpr (std::is_same_v<T, PictureClockReport>) {
          // Reports are never answered, even with an id. One that names an unknown player, a
          // player not in follow mode or one without a media player is dropped.
          if (!host.engine) return;
          auto& slots = host.engine->store().playerSlots;
          auto found = slots.find(body.player);
          if (found == slots.end() || found->second.player.mode != Player::follow ||
              !found->second.mediaPlayer) {
            return;
          }
          PlayerCommand command;
          command.kind = PlayerCommand::kClock;
          command.generation = static_cast<std::int32_t>(body.generation);
          command.mediaTimeMs = body.mediaTimeMs;
          command.at = body.at;
          command.rate = body.rate;
          command.gain = body.gain;
          command.playing = body.playing;
          command.stalled = body.stalled;
          command.positionMs = -1.0;
          command.playAt = -1.0;
          found->second.mediaPlayer->pushCommand(command);  // a full ring drops the report
        } else if constexpr (std::is_same_v<T, TalkbackRequest>) {
          TalkbackState* state = nullptr;
          if (host.engine) {
            auto& states = host.engine->store().talkbackStates;
            auto found = states.find(k2(body.mix, body.talkback));
            if (found != states.end()) state = found->second.get();
          }
          // Checked before the holder is touched, so a request for an unknown talkback creates no
          // holder entry.
          if (!state) return refuse("No such talkback.");
          state->on.store(body.on, std::memory_order_release);
          // Creates the holder on first use and counts the request as a beat. The set then lists
          // the talkbacks this holder has switched on and not yet off.
          Holder& holder = holders[body.holder];
          holder.lastBeatMs = clock.nowMs();
          if (body.on) {
            holder.talkbacks.insert({body.mix, body.talkback});
          } else {
            holder.talkbacks.erase({body.mix, body.talkback});
          }
          json::Writer w;
          w.beginObject();
          w.key("on");
          w.value(body.on);
          w.endObject();
          ok(members(std::move(w)));
        } else if constexpr (std::is_same_v<T, HolderBeat>) {
          // A beat refreshes known holders only; an unknown name is not added.
          auto found = holders.find(body.holder);
          if (found != holders.end()) found->second.lastBeatMs = clock.nowMs();
        } else if constexpr (std::is_same_v<T, LoudnessRequest>) {
          // Without reset the request succeeds and changes nothing.
          if (!body.reset) return ok("");
          if (host.engine && host.engine->resetLoudness(body.key)) return ok("");
          refuse("No bus measures loudness under this key.");
        } else if constexpr (std::is_same_v<T, ListenRequest>) {
          // Accepted and ignored.
        } else if constexpr (std::is_same_v<T, TimeRequest>) {
          json::Writer w;
          w.beginObject();
          w.key("t0");
          w.value(body.t0);
          w.key("t1");
          w.value(clock.nowMs());
          w.endObject();
          ok(members(std::move(w)));
        } else if constexpr (std::is_same_v<T, StatusRequest>) {
          ok(statusFields());  // taken also without an id: it raises the reported xruns
        } else if constexpr (std::is_same_v<T, StopRequest>) {
          // The answer is queued first and stopRequested is tested at the top of the next pass, so
          // the current pass still gets to flush it.
          ok("");
          log("info", "asked to stop");
          stopRequested = true;
        } else if constexpr (std::is_same_v<T, AccessRequest>) {
          if (!host.requestAccess(body.what)) return refuse("No such permission.");
          ok("");
        }
      },
      request.body);
}

// Answers from the known list unless a refresh is asked for; otherwise it notes which list serial
// will be fresh enough and lets the request wait for it. A request without an id still triggers
// the scan.
void EngineServer::Impl::requestDevices(Conn& conn, std::optional<std::int64_t> id, bool refresh) {
  if (!refresh && host.devicesKnown) {
    if (id) queue(conn, okResponse(*id, devicesFields()) + "\n");
    return;
  }
  std::uint64_t wanted = 0;
  if (!host.scanInBackground) {
    host.deviceList = host.devicePort.list();
    host.devicesKnown = true;
    ++host.deviceListSerial;
    wanted = host.deviceListSerial;
  } else if (host.scanRunning) {
    host.rescanWanted = true;
    // The running scan began before this request and may miss a recent change, so its list is not
    // good enough. At serial 5 it delivers 6, and the waiter asks for 7, the rescan's list.
    wanted = host.deviceListSerial + 2;
  } else {
    host.startDeviceScan();
    wanted = host.deviceListSerial + 1;
  }
  // The waiter keeps a raw pointer to the connection; reap removes it before the connection is
  // destroyed.
  if (id) devicesWaiters.push_back({&conn, *id, wanted});
  // Called at once because a synchronous scan has already reached the wanted serial.
  answerDevices();
}

}  // namespace tarnel::audio
