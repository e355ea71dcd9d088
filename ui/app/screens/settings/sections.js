// The settings sections as data: each is one form over one group of the settings document.
// Field kinds (see form.js): text, url, email, number, secret, bool, select, lines, group, list,
// and tool: a control that is no setting (a connection test); "after" names one below the form.
// A "secret" is never sent back unless something was typed into it: the server does not show
// the stored one, and an empty value would replace it.
import { levelOptions } from "../logs/levels.js";

// filesystem and title: what the connection test tests and how its button names it.
const s3Fields = (enabledLabel, filesystem, title) => [
  { name: "enabled", kind: "bool", label: enabledLabel },
  { name: "bucket", label: "Bucket" },
  { name: "region", label: "Region" },
  { name: "endpoint", kind: "url", label: "Endpoint", hint: "The URL of the S3 service." },
  { name: "accessKey", label: "Access key" },
  { name: "secret", kind: "secret", label: "Secret" },
  { name: "forcePathStyle", kind: "bool", label: "Force path-style addressing" },
  { name: "test", kind: "tool", tool: "s3Test", filesystem, label: title },
];

export const sections = [
  {
    key: "meta", title: "Application",
    fields: [
      { name: "appName", label: "Application name" },
      { name: "appURL", kind: "url", label: "Application URL" },
      { name: "senderName", label: "Sender name", hint: "The name on the e-mails the application sends." },
      { name: "senderAddress", kind: "email", label: "Sender address" },
      { name: "hideControls", kind: "bool", label: "Hide the controls that change collections" },
    ],
  },
  {
    key: "smtp", title: "Mail",
    intro: "Without an SMTP server, mail goes through the system's sendmail.",
    after: "testEmail",
    fields: [
      { name: "enabled", kind: "bool", label: "Send mail through an SMTP server" },
      { name: "host", label: "SMTP host" },
      { name: "port", kind: "number", label: "Port", min: 0 },
      { name: "username", label: "Username", autocomplete: "off" },
      { name: "password", kind: "secret", label: "Password" },
      { name: "authMethod", kind: "select", label: "Authentication method",
        options: [["", "Default"], ["PLAIN", "PLAIN"], ["LOGIN", "LOGIN"]] },
      { name: "tls", kind: "bool", label: "Use TLS from the start (implicit TLS)" },
      { name: "localName", label: "Local name", hint: "The host name sent in the greeting; empty for the default." },
    ],
  },
  {
    key: "s3", title: "S3 storage",
    intro: "Store the uploaded files in an S3 bucket instead of the data directory.",
    fields: s3Fields("Store files in S3", "storage", "S3 storage"),
  },
  {
    key: "backups", title: "Backups",
    fields: [
      { name: "cron", label: "Automatic backups schedule",
        hint: "A cron expression, e.g. 0 0 * * * for every day at midnight (UTC); empty for no automatic backups." },
      { name: "cronMaxKeep", kind: "number", label: "Automatic backups to keep", min: 1 },
      { name: "s3", kind: "group", label: "S3 storage for backups",
        fields: s3Fields("Store backups in S3", "backups", "S3 storage for backups") },
    ],
  },
  {
    key: "rateLimits", title: "Rate limits",
    fields: [
      { name: "enabled", kind: "bool", label: "Limit the rate of requests" },
      { name: "rules", kind: "list", label: "Rules", itemLabel: "Rule", addLabel: "Add rule",
        hint: "Label: a path (/api/), a method and a path (POST /api/batch), collection:action (posts:create), *:action or a tag.",
        newItem: () => ({ label: "", audience: "", duration: 10, maxRequests: 100 }),
        fields: [
          { name: "label", label: "Label" },
          { name: "audience", kind: "select", label: "Audience",
            options: [["", "Everyone"], ["@guest", "Guests"], ["@auth", "Signed-in users"]] },
          { name: "duration", kind: "number", label: "Period (seconds)", min: 1 },
          { name: "maxRequests", kind: "number", label: "Max requests", min: 1 },
        ] },
    ],
  },
  {
    key: "trustedProxy", title: "Trusted proxy",
    intro: "Behind a reverse proxy, the client's address is taken from a header the proxy sets.",
    fields: [
      { name: "headers", kind: "lines", label: "Client address headers",
        hint: "One header name per line, e.g. X-Forwarded-For. Empty: the connection's address." },
      { name: "useLeftmostIP", kind: "bool", label: "Use the leftmost address of the header" },
    ],
  },
  {
    key: "logs", title: "Logs",
    fields: [
      { name: "maxDays", kind: "number", label: "Days to keep logs", min: 0, hint: "0 stores no logs." },
      { name: "minLevel", kind: "select", numeric: true, label: "Lowest level stored", options: levelOptions },
      { name: "logIP", kind: "bool", label: "Log the client's IP address" },
      { name: "logAuthId", kind: "bool", label: "Log the id of the signed-in record" },
    ],
  },
  {
    key: "batch", title: "Batch",
    fields: [
      { name: "enabled", kind: "bool", label: "Allow batch requests" },
      { name: "maxRequests", kind: "number", label: "Max requests in one batch", min: 0 },
      { name: "timeout", kind: "number", label: "Timeout (seconds)", min: 0 },
      { name: "maxBodySize", kind: "number", label: "Max body size (bytes)", min: 0, hint: "0: 128 MiB." },
    ],
  },
];
