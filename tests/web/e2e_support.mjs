// What the page's end-to-end run needs besides the page: child processes it starts and reaps,
// waiting on a condition, HTTPS requests sent exactly as written, and the fake camera's picture.
import { spawn } from 'node:child_process';
import https from 'node:https';
import encodeQR from '../../web/node_modules/qr/index.js';

// Every process start() made, so the run can end them all.
export const children = [];

export function start(command, args, env = {}) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.err = '';
  child.stdout.on('data', (d) => (child.out += d));
  child.stderr.on('data', (d) => (child.err += d));
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  children.push(child);
  return child;
}

export function run(command, args, { env = {}, input } = {}) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('exit', (status) => resolve({ status, out, err }));
    // A child that exits without reading its input (most commands take none) closes the pipe
    // first: the write then fails with EPIPE, and the exit status is what counts.
    child.stdin.on('error', () => {});
    child.stdin.end(input ?? '');
  });
}

export async function eventually(test, what, seconds = 40) {
  const until = Date.now() + seconds * 1000;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// `path` goes out exactly as written (no client-side normalisation of "..").
export function httpsRequest(port, ca, path, headers = {}, method = 'GET') {
  return new Promise((resolve, reject) => {
    const request = https.request({ hostname: '127.0.0.1', port, path, ca, headers, method }, (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
    });
    request.on('error', reject);
    request.end();
  });
}

// One frame (the fake camera loops it) of 640 x 480 grey pixels, with the QR code as a
// person's screen shows it: dark modules on white, a quiet zone around.
export function y4mOf(text) {
  const modules = encodeQR(text, 'raw', { ecc: 'medium', border: 4 });
  const width = 640;
  const height = 480;
  const scale = Math.floor(440 / modules.length);
  const size = modules.length * scale;
  const left = Math.floor((width - size) / 2);
  const top = Math.floor((height - size) / 2);
  const y = Buffer.alloc(width * height, 140);
  for (let row = 0; row < size; row++)
    for (let col = 0; col < size; col++) y[(top + row) * width + left + col] = modules[Math.floor(row / scale)][Math.floor(col / scale)] ? 16 : 235;
  const chroma = Buffer.alloc((width / 2) * (height / 2) * 2, 128);
  return Buffer.concat([Buffer.from(`YUV4MPEG2 W${width} H${height} F10:1 Ip A1:1 C420jpeg\nFRAME\n`), y, chroma]);
}
