/*
 * Holds a self-contained guest page, markup, styles and script in one constant, and hands it out
 * unchanged. In the browser the script opens a WebSocket, says hello as a guest, answers the
 * host's WebRTC offer and plays the incoming stream. Every 500 ms it samples the connection
 * statistics and, when embedded in another page, posts its state object to the parent window. The
 * message shapes must match what the signalling codec reads and writes.
 */
#include "tests/signal_dev/guest_page.h"

namespace tavro::signal_dev {

namespace {

// The HTML delimiter lets the page contain quotes and parentheses freely; only the closing
// sequence with that delimiter would end the literal. The socket address comes from the page's
// own: /a/r1 gives room r1, prefix /a and the path /a/rooms/r1/ws. Each offer replaces the
// previous peer connection, so handlers and awaited steps compare theirs with pc to ignore a stale
// one. Candidates that arrive while the remote description is being set wait in pending. closeWs
// detaches onclose before closing; otherwise asking for a password would end the page for good.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tavro</title>
<style>
html,body{margin:0;height:100%;background:#111;color:#ddd;font:14px monospace}
video{width:100%;height:calc(100% - 24px);background:#000;display:block}
#state{height:24px;line-height:24px;padding:0 8px;display:flex;gap:8px;align-items:center}
#state-text{flex:1;overflow:hidden;white-space:nowrap;text-overflow:ellipsis}
#state button{font:12px monospace;background:#222;color:#ddd;border:1px solid #555;padding:0 6px;display:none}
#play{position:absolute;top:35%;left:0;right:0;margin:auto;width:12em;font:16px monospace;background:#222;color:#ddd;
      border:1px solid #888;padding:8px;display:none}
#pass{position:absolute;top:40%;left:0;right:0;text-align:center;display:none}
#pass input,#pass button{font:14px monospace;background:#222;color:#ddd;border:1px solid #555;padding:4px 8px}
</style></head>
<body><video id="v" playsinline></video>
<div id="state"><span id="state-text">connecting</span><button id="sound" type="button">sound on</button></div>
<button id="play" type="button">click to play</button>
<form id="pass"><div id="pass-why"></div><input id="pass-input" type="password" autocomplete="off">
<button type="submit">join</button></form>
<script>
"use strict";
const segs = location.pathname.split("/");
const room = decodeURIComponent(segs.pop());
const prefix = segs.join("/");
const wsUrl = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + prefix +
              "/rooms/" + encodeURIComponent(room) + "/ws";
const video = document.getElementById("v");
const stateEl = document.getElementById("state-text");
const soundBtn = document.getElementById("sound");
const playBtn = document.getElementById("play");
const passForm = document.getElementById("pass");
const passInput = document.getElementById("pass-input");
// state: what the page is doing ("connecting", "joining", "password", "waiting for the host's offer",
// "connecting to the host", "connected" (no picture yet), "watching" (the picture plays), "paused"
// (the picture stands still), "this browser cannot play this live" (the message names the codec it
// lacks), "connection lost", "connection failed", "host left", "ended");
// conn_state: the peer connection's own state. frames counts the pictures decoded; picture_luma is
// the mean brightness (0-255) of the picture the video shows now, -1 without one (a video that
// was never let play shows black, however many pictures were decoded); paused, muted and
// current_time are the video element's own; blocked says that the browser refused to play even
// muted.
const st = {state: "connecting", peer_id: null, host: null, ended: false, message: "",
            offers: 0, ice_state: "new", conn_state: "none", frames: 0, fps: 0, codec: "", decoder: "",
            audio_packets: 0, audio_bytes: 0, paused: true, muted: false, current_time: 0,
            picture_luma: -1, blocked: false, first_frame_ms: null, nacks: 0, plis: 0, local_port: 0, times: {}};
// Milliseconds since the page was opened at each step of the join.
function mark(step) { if (st.times[step] === undefined) st.times[step] = Math.round(performance.now()); }
let ws = null, pc = null, pending = [], pingTimer = null, hostId = null, password = null;
// Why this browser cannot play the live it was last offered, or null.
let cannotPlay = null;

function show(s, msg) {
  st.state = s;
  if (msg !== undefined) st.message = msg;
  stateEl.textContent = s + (st.message ? ": " + st.message : "");
}
function send(obj) { if (ws && ws.readyState === 1) ws.send(JSON.stringify(obj)); }
function closePc() {
  if (pc) {
    pc.ontrack = pc.onicecandidate = pc.oniceconnectionstatechange = pc.onconnectionstatechange = null;
    pc.close();
  }
  pc = null; pending = [];
  cannotPlay = null;
  st.conn_state = "none";
  video.srcObject = null;
  st.blocked = false;
  showControls();
}
function closeWs() {
  if (pingTimer) clearInterval(pingTimer);
  pingTimer = null;
  if (ws) { ws.onclose = ws.onmessage = null; try { ws.close(); } catch (e) {} }
  ws = null;
}
function end(msg) {
  if (st.ended) return;
  st.ended = true;
  closePc();
  closeWs();
  show("ended", msg);
}

// The room has a password: ask for it, then join again with it.
function askPassword(why) {
  closePc();
  closeWs();
  show("password", why);
  document.getElementById("pass-why").textContent =
      why === "wrong password" ? "wrong password, try again" : "this room has a password";
  passForm.style.display = "block";
  passInput.value = "";
  passInput.focus();
}
passForm.addEventListener("submit", (e) => {
  e.preventDefault();
  if (!passInput.value) return;
  password = passInput.value;
  passForm.style.display = "none";
  show("connecting", "");
  connect();
});

// Once connected, the page says what the picture does: "watching" only
// while it plays.
function showPlayback() {
  if (st.conn_state !== "connected" || cannotPlay) return;
  if (video.paused) show("paused", st.blocked ? "click to play" : "");
  else if (video.readyState < video.HAVE_CURRENT_DATA) show("connected", "waiting for the picture");
  else show("watching", video.muted ? "sound off" : "");
}

function showControls() {
  soundBtn.style.display = video.srcObject && video.muted ? "inline-block" : "none";
  playBtn.style.display = video.srcObject && st.blocked && video.paused ? "block" : "none";
}

// The browser plays sound only after a gesture on the page (the password
// form's submit is one). Without one the picture plays muted, which needs
// none, and "sound on" brings the sound with one click; should even muted
// playing be refused, "click to play" asks for the gesture.
async function startPlayback() {
  const stream = video.srcObject;
  try {
    await video.play();
  } catch (e) {
    if (e.name === "NotAllowedError" && video.srcObject === stream) {
      video.muted = true;
      await video.play().catch((e) => {
        if (e.name === "NotAllowedError" && video.srcObject === stream) st.blocked = true;
      });
    }
  }
  showControls();
  showPlayback();
}
soundBtn.addEventListener("click", () => {
  video.muted = false;
  video.play().catch(() => {});
});
playBtn.addEventListener("click", () => {
  st.blocked = false;
  video.muted = false;
  video.play().catch(() => { st.blocked = true; }).finally(() => { showControls(); showPlayback(); });
});
for (const ev of ["playing", "pause", "waiting", "loadeddata", "volumechange", "emptied"]) {
  video.addEventListener(ev, () => { showControls(); showPlayback(); });
}

// What the peer connection reached is what the page says: nothing of the
// picture before it is connected.
function onConnState(conn) {
  if (conn !== pc) return;
  st.conn_state = conn.connectionState;
  // No picture will come, whatever the connection does.
  if (cannotPlay) { show("this browser cannot play this live", cannotPlay); return; }
  switch (conn.connectionState) {
    case "connected": mark("connected"); showPlayback(); break;
    case "disconnected": show("connection lost", "reconnecting"); break;
    case "failed": show("connection failed", "no path to the host"); break;
    case "new": case "connecting": show("connecting to the host", "ice " + conn.iceConnectionState); break;
  }
}

// The video section of an SDP: its port, its direction and the names of
// its codecs ("H264"), the repair formats left out; null without one.
function videoSection(sdp) {
  const sections = sdp.split(/\r?\n(?=m=)/);
  const media = sections.slice(1).find((text) => text.startsWith("m=video "));
  if (!media) return null;
  const directionIn = (text) => (text.match(/^a=(sendrecv|sendonly|recvonly|inactive)\s*$/m) || [])[1];
  const codecs = [];
  for (const [, name] of media.matchAll(/^a=rtpmap:\d+ ([^\/\s]+)\//gm)) {
    if (!/^(rtx|red|ulpfec|flexfec-03)$/i.test(name) && !codecs.includes(name)) codecs.push(name);
  }
  return {port: parseInt(media.split(/\s+/)[1], 10), codecs,
          direction: directionIn(media) || directionIn(sections[0]) || "sendrecv"};
}
const codecNames = {H264: "H.264", H265: "HEVC", AV1: "AV1"};
// Whether this browser says it decodes the codec; true when it cannot say.
function decodes(name) {
  const caps = window.RTCRtpReceiver && RTCRtpReceiver.getCapabilities && RTCRtpReceiver.getCapabilities("video");
  if (!caps) return true;
  return caps.codecs.some((c) => c.mimeType.toLowerCase() === "video/" + name.toLowerCase());
}
// Why this browser cannot play the video of `offer`, by its decoders and
// by its own answer (a browser turns the video down when it has no decoder
// for it), or null when it can.
function whyNoVideo(offer, answer) {
  const offered = videoSection(offer);
  if (!offered || !offered.codecs.length) return null;
  const taken = videoSection(answer);
  const refused = !taken || taken.port === 0 || taken.direction === "inactive" || taken.direction === "sendonly";
  if (!refused && offered.codecs.some(decodes)) return null;
  return "it has no " + offered.codecs.map((c) => codecNames[c.toUpperCase()] || c).join(" or ") + " decoder";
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
    if (video.srcObject === stream) return;
    video.srcObject = stream;
    st.blocked = false;
    startPlayback();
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
    if (conn === pc && conn.connectionState !== "connected") onConnState(conn);
  };
  conn.onconnectionstatechange = () => onConnState(conn);
  await conn.setRemoteDescription({type: "offer", sdp: m.sdp});
  for (const c of pending.splice(0)) await conn.addIceCandidate(c).catch(() => {});
  const answer = await conn.createAnswer();
  await conn.setLocalDescription(answer);
  if (conn !== pc) return;
  // The host hears of it from the answer itself.
  cannotPlay = whyNoVideo(m.sdp, conn.localDescription.sdp);
  send({t: "answer", to: m.from, sdp: conn.localDescription.sdp});
  mark("answer");
  onConnState(conn);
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
      show(st.host ? "waiting for the host's offer" : "waiting for the host", "");
      break;
    case "peer_joined":
      if (m.peer && m.peer.role === "host") st.host = m.peer.id;
      break;
    case "peer_left":
      if (m.peer_id === hostId || m.peer_id === st.host) { closePc(); show("host left", ""); }
      break;
    case "offer": onOffer(m).catch((e) => show("error", String(e))); break;
    case "ice": onIce(m); break;
    case "error":
      if (m.message === "password required" || m.message === "wrong password") askPassword(m.message);
      else end(m.message);
      break;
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
      const codec = r.codecId && report.get(r.codecId);
      st.codec = codec ? codec.mimeType : "";
      st.decoder = r.decoderImplementation || "";
    }
    if (r.kind === "audio") { st.audio_packets = r.packetsReceived || 0; st.audio_bytes = r.bytesReceived || 0; }
  });
  const local = pairLocal && report.get(pairLocal);
  if (local) st.local_port = local.port || 0;
}

// The mean brightness of the picture the video element shows now.
const probe = document.createElement("canvas");
probe.width = 32; probe.height = 18;
const probeCtx = probe.getContext("2d", {willReadFrequently: true});
function pictureLuma() {
  if (video.readyState < video.HAVE_CURRENT_DATA || !video.videoWidth) return -1;
  probeCtx.drawImage(video, 0, 0, probe.width, probe.height);
  const px = probeCtx.getImageData(0, 0, probe.width, probe.height).data;
  let sum = 0;
  for (let i = 0; i < px.length; i += 4) sum += 0.2126 * px[i] + 0.7152 * px[i + 1] + 0.0722 * px[i + 2];
  return Math.round(sum / (px.length / 4));
}

function post() {
  st.paused = video.paused;
  st.muted = video.muted;
  st.current_time = video.currentTime;
  st.picture_luma = pictureLuma();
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
// A page that embeds this one (the end-to-end tests) types the password the
// way a user would.
window.addEventListener("message", (e) => {
  if (e.source !== window.parent || !e.data || e.data.type !== "tavro-password") return;
  passInput.value = String(e.data.pass);
  passForm.requestSubmit();
});

function connect() {
  const sock = new WebSocket(wsUrl);
  ws = sock;
  sock.onopen = () => {
    mark("ws_open");
    const hello = {t: "hello", name: "Navegador", role: "guest", v: 1};
    if (password !== null) hello.pass = password;
    send(hello);
    pingTimer = setInterval(() => { if (sock.readyState === 1) sock.send("ping"); }, 15000);
    show("joining", "");
  };
  sock.onmessage = (e) => onMessage(typeof e.data === "string" ? e.data : "");
  sock.onclose = () => end(st.message || "connection closed");
}
connect();
</script></body></html>
)HTML";

}  // namespace

// Returns a view of static storage, so it stays valid for the whole run and nothing is copied or
// freed. The text is the same for every room, because the script takes the room from the page's
// address. A server therefore has nothing to fill in, but must serve the page at a path whose last
// segment is the room, percent-encoded where needed.
std::string_view guest_page_html() { return kPage; }

}  // namespace tavro::signal_dev
