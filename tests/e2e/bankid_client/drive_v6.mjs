// Drives Velka's order API v6.0 with the unmodified relying-party client
// library `bankid` (BankIdClientV6), playing the tester on the app port with
// fetch. Usage: node drive_v6.mjs CLIENT_P12 PASSPHRASE SERVER_CA_PEM APP_URL API_URL
// Prints one "ok" line per step and exits 1 at the first failure.
import { readFileSync } from "node:fs";
import { BankIdClientV6 } from "bankid";

const [p12, passphrase, ca, app, apiUrl] = process.argv.slice(2);
const api = `${apiUrl}/rp/v6.0/`;

function check(condition, what, seen) {
  if (!condition) {
    console.error(`FAIL: ${what}: ${JSON.stringify(seen)}`);
    process.exit(1);
  }
}

async function tester(path, body) {
  const answer = await fetch(app + path, { method: "POST", body: JSON.stringify(body) });
  check(answer.ok, `POST ${path}`, answer.status);
}

// The library talks to the real service's address; its axios instance is
// public, so it is pointed at Velka instead. QR codes are left out: their
// cache keeps timers running.
const client = new BankIdClientV6({
  production: false,
  pfx: readFileSync(p12),
  passphrase,
  ca: readFileSync(ca),
  qrEnabled: false,
  refreshInterval: 100,
});
client.axios.defaults.baseURL = api;

// auth, collect, the tester binds a number and approves, collect.
const login = await client.authenticate({ endUserIp: "127.0.0.1", userVisibleData: "Log in to the shop" });
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
check([login.orderRef, login.autoStartToken, login.qrStartToken, login.qrStartSecret].every(token => uuid.test(token)), "auth", login);
let collected = await client.collect({ orderRef: login.orderRef });
check(collected.status === "pending" && collected.hintCode === "outstandingTransaction", "first collect", collected);
await tester("/bind", { autoStartToken: login.autoStartToken, personalNumber: "199001019999" });
collected = await client.collect({ orderRef: login.orderRef });
check(collected.status === "pending" && collected.hintCode === "userSign", "collect once bound", collected);
await tester("/finalize", { orderRef: login.orderRef, final: "complete" });
collected = await client.collect({ orderRef: login.orderRef });
const data = collected.completionData;
check(collected.status === "complete" && data.user.personalNumber === "199001019999", "complete", collected);
// Names of the number, the same at every order: Per Håkansson.
check(data.user.givenName === "Per" && data.user.surname === "Håkansson" && data.user.name === "Per Håkansson", "names", data.user);
check(data.device.ipAddress === "127.0.0.1" && /^[A-Za-z0-9+/]{32}$/.test(data.device.uhi), "device", data);
check(/^\d{4}-\d{2}-\d{2}Z$/.test(data.bankIdIssueDate), "bankIdIssueDate", data);
const signature = Buffer.from(data.signature, "base64").toString();
const visible = Buffer.from("Log in to the shop").toString("base64");
check(signature.startsWith("<?xml") && signature.includes(`>${visible}</usrVisibleData>`), "signature", signature);
console.log("ok auth, collect, bind, finalize, collect");

// sign with a number, waited for by the library's own collect loop.
const signing = await client.sign({
  endUserIp: "127.0.0.1",
  userVisibleData: "Pay 100 kr",
  userNonVisibleData: "invoice 7",
  requirement: { personalNumber: "199001018888" },
});
const waited = client.awaitPendingCollect(signing.orderRef);
await tester("/finalize", { orderRef: signing.orderRef, final: "complete" });
const signed = await waited;
check(signed.status === "complete" && signed.completionData.user.personalNumber === "199001018888", "sign", signed);
console.log("ok sign, awaitPendingCollect");

// cancel: the order is gone for v6.0.
const cancelled = await client.authenticate({ endUserIp: "127.0.0.1" });
const cancelAnswer = await client.cancel({ orderRef: cancelled.orderRef });
check(JSON.stringify(cancelAnswer) === "{}", "cancel", cancelAnswer);
const gone = await client.collect({ orderRef: cancelled.orderRef }).catch(error => error);
check(gone.name === "BankIdError" && gone.code === "invalidParameters" && gone.details === "No such order",
  "collect after cancel", gone);
console.log("ok cancel, collect refused");

// The server's own refusals reach the library as its errors.
const refused = await client.authenticate({ endUserIp: "not an address" }).catch(error => error);
check(refused.code === "invalidParameters" && refused.details === "Invalid endUserIp", "bad endUserIp", refused);
const first = await client.authenticate({ endUserIp: "127.0.0.1", requirement: { personalNumber: "199001017777" } });
const second = await client.authenticate({ endUserIp: "127.0.0.1", requirement: { personalNumber: "199001017777" } })
  .catch(error => error);
check(second.code === "alreadyInProgress", "second order of a number", second);
const failed = await client.awaitPendingCollect(first.orderRef).catch(answer => answer);
check(failed.status === "failed" && failed.hintCode === "cancelled", "first order of the number", failed);
console.log("ok invalidParameters, alreadyInProgress");
process.exit(0);
