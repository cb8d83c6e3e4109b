// The onvif library's WS-Discovery probe, as an ONVIF client on a recorder
// runs it: prints one JSON line per device found.
//   node probe.js INTERFACE TIMEOUT_MS
'use strict';
const onvif = require('onvif');

onvif.Discovery.on('error', (err) => console.error('discovery error:', String(err)));
onvif.Discovery.probe({device: process.argv[2], timeout: Number(process.argv[3] || 2000), resolve: false},
  (err, found) => {
    for (const data of found || []) {
      const match = data.probeMatches.probeMatch;
      console.log(JSON.stringify({endpoint: match.endpointReference.address, xaddrs: match.XAddrs,
        scopes: match.scopes}));
    }
    process.exit(0);
  });
