#include "tests/signal_dev/guest_page.h"

namespace tavro::signal_dev {

namespace {

constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tavro</title>
<style>
html,body{margin:0;height:100%;background:#111;color:#ddd;font:14px monospace}
video{width:100%;height:calc(100% - 24px);background:#000;display:block}
#state{height:24px;line-height:24px;padding:0 8px}
</style></head>
<body><video id="v" autoplay playsinline></video><div id="state">connecting</div>
<script>
"use strict";
const segs = location.pathname.split("/");
const room = decodeURIComponent(segs.pop());
const prefix = segs.join("/");
const wsUrl = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + prefix +
              "/rooms/" + encodeURIComponent(room) + "/ws";
const video = document.getElementById("v");
const stateEl = document.getElementById("state");
const st = {state: "connecting", peer_id: null, host: null, ended: false, message: "",
            offers: 0, ice_state: "new", frames: 0, fps: 0, audio_packets: 0, audio_bytes: 0,
            first_frame_ms: null, nacks: 0, plis: 0, local_port: 0, times: {}};
// Milliseconds since the page was opened at each step of the join.
function mark(step) { if (st.times[step] === undefined) st.times[step] = Math.round(performance.now()); }
let ws = null, pc = null, pending = [], pingTimer = null, hostId = null;

function show(s, msg) {
  st.state = s;
  if (msg !== undefined) st.message = msg;
  stateEl.textContent = s + (st.message ? ": " + st.message : "");
}
function send(obj) { if (ws && ws.readyState === 1) ws.send(JSON.stringify(obj)); }
function closePc() {
  if (pc) { pc.ontrack = pc.onicecandidate = pc.oniceconnectionstatechange = null; pc.close(); }
  pc = null; pending = [];
  video.srcObject = null;
}
function end(msg) {
  if (st.ended) return;
  st.ended = true;
  closePc();
  if (pingTimer) clearInterval(pingTimer);
  show("ended", msg);
  try { if (ws) ws.close(); } catch (e) {}
}

async function onOffer(m) {
  mark("offer");
  closePc();
  st.offers++;
  hostId = m.from;
  const conn = new RTCPeerConnection({iceServers: []});
  pc = conn;
  conn.ontrack = (e) => {
    const stream = e.streams[0] || new MediaStream([e.track]);
    if (video.srcObject !== stream) video.srcObject = stream;
    video.play().catch(() => {});
  };
  conn.onicecandidate = (e) => {
    if (!e.candidate || !e.candidate.candidate) return;
    send({t: "ice", to: m.from, candidate: e.candidate.candidate, sdp_mid: e.candidate.sdpMid,
          sdp_mline_index: e.candidate.sdpMLineIndex});
  };
  conn.oniceconnectionstatechange = () => {
    st.ice_state = conn.iceConnectionState;
    if (st.ice_state === "connected") mark("ice_connected");
    if (conn.iceConnectionState === "failed" && conn === pc) send({t: "ice_need", to: m.from, why: "failed"});
  };
  await conn.setRemoteDescription({type: "offer", sdp: m.sdp});
  for (const c of pending.splice(0)) await conn.addIceCandidate(c).catch(() => {});
  const answer = await conn.createAnswer();
  await conn.setLocalDescription(answer);
  if (conn !== pc) return;
  send({t: "answer", to: m.from, sdp: conn.localDescription.sdp});
  mark("answer");
  show("watching");
}

async function onIce(m) {
  const c = {candidate: m.candidate, sdpMid: m.sdp_mid === undefined ? null : m.sdp_mid,
             sdpMLineIndex: m.sdp_mline_index === undefined ? null : m.sdp_mline_index};
  if (!pc || !pc.remoteDescription) { pending.push(c); return; }
  await pc.addIceCandidate(c).catch(() => {});
}

function onMessage(text) {
  if (text === "ping" || text === "pong") return;
  let m;
  try { m = JSON.parse(text); } catch (e) { return; }
  switch (m.t) {
    case "welcome":
      mark("welcome");
      st.peer_id = m.peer_id;
      for (const p of m.peers || []) if (p.role === "host") st.host = p.id;
      show(st.host ? "waiting for the host's offer" : "waiting for the host");
      break;
    case "peer_joined":
      if (m.peer && m.peer.role === "host") st.host = m.peer.id;
      break;
    case "peer_left":
      if (m.peer_id === hostId || m.peer_id === st.host) { closePc(); show("host left"); }
      break;
    case "offer": onOffer(m).catch((e) => show("error", String(e))); break;
    case "ice": onIce(m); break;
    case "error": end(m.message); break;
  }
}

async function sampleStats() {
  if (!pc) { st.fps = 0; return; }
  const report = await pc.getStats();
  let pairLocal = null;
  report.forEach((r) => {
    if (r.type === "transport" && r.selectedCandidatePairId) {
      const pair = report.get(r.selectedCandidatePairId);
      if (pair) pairLocal = pair.localCandidateId;
    }
    if (r.type !== "inbound-rtp") return;
    if (r.kind === "video") {
      st.frames = r.framesDecoded || 0; st.fps = r.framesPerSecond || 0;
      st.nacks = r.nackCount || 0; st.plis = r.pliCount || 0;
    }
    if (r.kind === "audio") { st.audio_packets = r.packetsReceived || 0; st.audio_bytes = r.bytesReceived || 0; }
  });
  const local = pairLocal && report.get(pairLocal);
  if (local) st.local_port = local.port || 0;
}

function post() {
  if (window.parent !== window) window.parent.postMessage(Object.assign({type: "tavro-guest"}, st), "*");
}
setInterval(async () => {
  await sampleStats().catch(() => {});
  post();
}, 500);
// The first picture on screen, in milliseconds since the page was opened.
if (video.requestVideoFrameCallback) {
  video.requestVideoFrameCallback((now) => { st.first_frame_ms = now; post(); });
}

ws = new WebSocket(wsUrl);
ws.onopen = () => {
  mark("ws_open");
  send({t: "hello", name: "Navegador", role: "guest", v: 1});
  pingTimer = setInterval(() => { if (ws.readyState === 1) ws.send("ping"); }, 15000);
  show("joining");
};
ws.onmessage = (e) => onMessage(typeof e.data === "string" ? e.data : "");
ws.onclose = () => end(st.message || "connection closed");
</script></body></html>
)HTML";

}  // namespace

std::string_view guest_page_html() { return kPage; }

}  // namespace tavro::signal_dev
