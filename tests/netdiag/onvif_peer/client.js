// The onvif library's client against one camera, as a recorder enrols it:
// device information, profiles, stream and snapshot addresses, a pull-point
// subscription and its messages. Prints one JSON object.
//   ONVIF_PASSWORD=... node client.js HOST PORT USER [tls]
// With "tls" it speaks HTTPS and takes the camera's self-signed certificate
// unchecked (the library's side of the test checks its pin).
'use strict';
const {Cam} = require('onvif');

const [host, port, username, tls] = process.argv.slice(2);
const password = process.env.ONVIF_PASSWORD;

function fail(step, err) {
  console.log(JSON.stringify({error: step + ': ' + String(err && err.message || err)}));
  process.exit(1);
}

// One call of the client as a promise; `this` in its callback is the camera.
function call(cam, name, ...args) {
  return new Promise((resolve, reject) => {
    cam[name](...args, (err, data, xml) => (err ? reject(err) : resolve({data, xml})));
  });
}

function items(list) {
  if (!list) return [];
  return (Array.isArray(list) ? list : [list]).map((i) => ({name: i.$.Name, value: i.$.Value}));
}

const cam = new Cam({hostname: host, port: Number(port), username, password, timeout: 15000,
  useSecure: tls === 'tls', secureOpts: {rejectUnauthorized: false}}, async (err) => {
  if (err) fail('connect', err);
  const out = {};
  let step = 'GetDeviceInformation';
  try {
    const info = (await call(cam, 'getDeviceInformation')).data;
    out.info = {manufacturer: info.manufacturer, model: info.model, firmware: String(info.firmwareVersion),
      serial: String(info.serialNumber), hardware: String(info.hardwareId)};
    out.media2 = cam.media2Support;
    out.profiles = cam.profiles.map((p) => {
      const e = p.videoEncoderConfiguration || {};
      return {token: p.$.token, name: p.name, encoding: e.encoding,
        width: e.resolution && e.resolution.width, height: e.resolution && e.resolution.height,
        fps: e.rateControl && e.rateControl.frameRateLimit, bitrate: e.rateControl && e.rateControl.bitrateLimit,
        source: p.videoSourceConfiguration && p.videoSourceConfiguration.sourceToken};
    });
    out.streams = {};
    out.snapshots = {};
    for (const p of out.profiles) {
      step = 'GetStreamUri ' + p.token;
      const s = (await call(cam, 'getStreamUri', {protocol: 'RTSP', profileToken: p.token})).data;
      out.streams[p.token] = s.uri;
      step = 'GetSnapshotUri ' + p.token;
      out.snapshots[p.token] = (await call(cam, 'getSnapshotUri', {profileToken: p.token})).data.uri;
    }
    step = 'CreatePullPointSubscription';
    const sub = (await call(cam, 'createPullPointSubscription')).data;
    out.subscription = sub.subscriptionReference.address;
    step = 'PullMessages';
    const pulled = (await call(cam, 'pullMessages', {messageLimit: 10})).data;
    const list = pulled.notificationMessage || [];
    out.messages = (Array.isArray(list) ? list : [list]).map((n) => ({
      topic: n.topic._, operation: n.message.message.$.PropertyOperation,
      source: items(n.message.message.source && n.message.message.source.simpleItem),
      data: items(n.message.message.data && n.message.message.data.simpleItem)}));
    step = 'Unsubscribe';
    await call(cam, 'unsubscribe');
    // The client's own UsernameToken, as it sends it, for a check of the digest.
    const header = cam._envelopeHeader();
    out.token = {nonce: /<Nonce[^>]*>([^<]*)</.exec(header)[1], created: /<Created[^>]*>([^<]*)</.exec(header)[1],
      digest: /<Password[^>]*>([^<]*)</.exec(header)[1]};
  } catch (e) {
    fail(step, e);
  }
  console.log(JSON.stringify(out));
  process.exit(0);
});
