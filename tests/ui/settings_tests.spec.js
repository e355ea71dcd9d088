// The connection tests of the settings screen: S3 (file storage and backups) and the test
// e-mail. Both use the stored settings, so the tests save through the forms first; what the page
// shows is compared with what the API answers for the same request.
import { test, expect, api, signedInPage, checkA11y, ROOT_EMAIL } from "./support.js";
import { peerMissing, startS3Peer, startSmtpPeer } from "./peers.js";

// The message the server refuses a request with.
const refusal = (path, body) => api("POST", path, body).then(() => "", (err) => err.data.message);

// A refusal as a pattern: the test object's random name and the time taken differ between tries.
function likeRefusal(message) {
  const escaped = message.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return new RegExp(`^${escaped.replace(/kd_settings_test_\w+/g, "kd_settings_test_\\w+")
    .replace(/\d+ ms\b/g, "\\d+ ms")}$`);
}

async function fillS3(group, { enabledLabel, bucket, region = "r1", endpoint, accessKey, secret }) {
  await group.getByLabel(enabledLabel).check();
  await group.getByLabel("Bucket").fill(bucket);
  await group.getByLabel("Region").fill(region);
  await group.getByLabel("Endpoint").fill(endpoint);
  await group.getByLabel("Access key").fill(accessKey);
  await group.getByLabel("Secret").fill(secret);
  await group.getByLabel("Force path-style addressing").check();
}

test("the S3 connection tests show the outcome of the stored settings", async ({ page }) => {
  const before = await api("GET", "/settings");
  const s3Peer = peerMissing("s3") ? null : await startS3Peer();
  try {
    await signedInPage(page, "#/settings");
    const storage = page.getByRole("form", { name: "S3 storage" });
    const storageTest = storage.getByRole("button", { name: "Test connection of S3 storage" });
    await expect(storageTest).toHaveAccessibleDescription("Tests the saved settings; save first.");
    await storageTest.click();
    const notEnabled = await refusal("/settings/test/s3", { filesystem: "storage" });
    expect(notEnabled).toContain("S3 storage filesystem is not enabled");
    await expect(storage.getByRole("alert")).toHaveText(notEnabled);
    await checkA11y(page);

    // Backups against a port where nothing listens, saved first and tested from the keyboard.
    const backups = page.getByRole("form", { name: "Backups" });
    const group = backups.getByRole("group", { name: "S3 storage for backups" });
    await fillS3(group, { enabledLabel: "Store backups in S3", bucket: "b1", endpoint: "http://127.0.0.1:9",
                          accessKey: "a1", secret: "s1" });
    await backups.getByRole("button", { name: "Save Backups" }).click();
    await expect.poll(async () => (await api("GET", "/settings")).backups.s3.endpoint).toBe("http://127.0.0.1:9");
    await group.getByRole("button", { name: "Test connection of S3 storage for backups" }).press("Enter");
    const unreachable = await refusal("/settings/test/s3", { filesystem: "backups" });
    expect(unreachable).toMatch(/^Failed to test the S3 filesystem\. Raw error: \n\S/);
    const alert = group.getByRole("alert");
    await expect(alert).toHaveText(likeRefusal(unreachable));
    // The raw error keeps its own line.
    expect(await alert.evaluate((el) => el.innerText)).toContain("Raw error:\n");
    await expect(storage.getByRole("alert")).toHaveText(notEnabled);

    if (s3Peer) {
      await fillS3(storage, { enabledLabel: "Store files in S3", bucket: s3Peer.bucket, endpoint: s3Peer.endpoint,
                              accessKey: s3Peer.accessKey, secret: s3Peer.secret });
      await storage.getByRole("button", { name: "Save S3 storage" }).click();
      await expect.poll(async () => (await api("GET", "/settings")).s3.enabled).toBe(true);
      await storageTest.click();
      await expect(storage.getByRole("status")).toHaveText("The S3 connection works.");
      await expect(storage.getByRole("alert")).toHaveCount(0);
    }
  } finally {
    await api("PATCH", "/settings", {
      s3: { ...before.s3, secret: "" },
      backups: { s3: { ...before.backups.s3, secret: "" } },
    });
    await s3Peer?.stop();
  }
});

test("a test e-mail goes out with the chosen template and collection; refusals show at their place",
     async ({ page }) => {
  test.skip(!!peerMissing("smtp"), peerMissing("smtp"));
  const before = await api("GET", "/settings");
  const peer = await startSmtpPeer();
  // An OTP mail of its own tells which collection's templates were used.
  const collection = "ui_mail_members";
  await api("POST", "/collections", { name: collection, type: "auth",
                                      otp: { emailTemplate: { subject: "Members code", body: "<p>{OTP}</p>" } } });
  try {
    await signedInPage(page, "#/settings");
    const mail = page.getByRole("form", { name: "Mail" });
    const saveMail = async (port) => {
      await mail.getByLabel("Port").fill(String(port));
      await mail.getByRole("button", { name: "Save Mail" }).click();
      await expect.poll(async () => (await api("GET", "/settings")).smtp.port).toBe(port);
    };
    // Nothing listens on port 9.
    await mail.getByLabel("Send mail through an SMTP server").check();
    await mail.getByLabel("SMTP host").fill("127.0.0.1");
    await saveMail(9);

    const opener = page.getByRole("button", { name: "Send a test e-mail" });
    await expect(opener).toHaveAccessibleDescription("Uses the saved mail settings; save first.");
    await opener.click();
    const dialog = page.getByRole("dialog", { name: "Send a test e-mail" });
    const address = dialog.getByLabel("Send to");
    await expect(address).toBeFocused();
    await expect(address).toHaveValue(ROOT_EMAIL);
    await expect(dialog.getByLabel("Auth collection")).toHaveValue("_superusers");
    await checkA11y(page);

    await address.fill("not-an-address");
    await address.press("Enter");
    const bad = await api("POST", "/settings/test/email", { email: "not-an-address", template: "verification" })
      .catch((err) => err.data);
    await expect(address).toHaveAccessibleDescription(bad.data.email.message);
    await expect(dialog.getByRole("alert")).toHaveText(bad.message);
    await expect(address).toBeFocused();

    await address.fill("reader@example.com");
    await dialog.getByRole("button", { name: "Send" }).click();
    const refused = await refusal("/settings/test/email", { email: "reader@example.com", template: "verification" });
    expect(refused).toMatch(/^Failed to send the test email\. Raw error: \n\S/);
    await expect(dialog.getByRole("alert")).toHaveText(likeRefusal(refused));
    await expect(address).not.toHaveAttribute("aria-invalid");

    // Escape gives the focus back; the next opening starts afresh.
    await page.keyboard.press("Escape");
    await expect(dialog).toBeHidden();
    await expect(opener).toBeFocused();
    await saveMail(peer.port);
    await opener.click();
    await expect(dialog.getByRole("alert")).toHaveCount(0);
    await address.fill("reader@example.com");
    await dialog.getByLabel("Template").selectOption({ label: "One-time password" });
    await dialog.getByLabel("Auth collection").selectOption(collection);
    await dialog.getByRole("button", { name: "Send" }).click();
    await expect(page.getByText("The test e-mail was sent to reader@example.com.")).toBeVisible();
    await expect(dialog).toBeHidden();
    await expect(opener).toBeFocused();
    await expect.poll(() => peer.mails().map((m) => [m.to, m.subject])).toEqual([[["reader@example.com"], "Members code"]]);
  } finally {
    await api("PATCH", "/settings", { smtp: { ...before.smtp, password: "" } });
    await api("DELETE", `/collections/${collection}`);
    await peer.stop();
  }
});
