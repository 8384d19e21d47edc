// Reads a QR code from the rear camera, continuously, until a code is found or it is stopped.
// The browser's BarcodeDetector where it has one, else the same interface from the qr package.
import { BarcodeDetector as FallbackDetector } from 'qr/decode.js';

async function makeDetector() {
  const Native = globalThis.BarcodeDetector;
  if (Native) {
    try {
      if ((await Native.getSupportedFormats()).includes('qr_code')) return new Native({ formats: ['qr_code'] });
    } catch {
      // Fall through to the page's own decoder.
    }
  }
  return new FallbackDetector({ formats: ['qr_code'] });
}

export const CameraError = Object.freeze({ refused: 'refused', unavailable: 'unavailable' });

export class Scanner {
  constructor(video) {
    this.video = video;
    this.stream = null;
    this.running = false;
  }

  // Resolves with the code's text; rejects with a CameraError when there is no camera to use.
  async scan() {
    if (!navigator.mediaDevices?.getUserMedia) throw CameraError.unavailable;
    try {
      this.stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: { ideal: 'environment' } }, audio: false });
    } catch (e) {
      throw e?.name === 'NotAllowedError' || e?.name === 'SecurityError' ? CameraError.refused : CameraError.unavailable;
    }
    this.running = true;
    this.video.srcObject = this.stream;
    await this.video.play().catch(() => {});
    const detector = await makeDetector();
    while (this.running) {
      if (this.video.readyState >= 2) {
        try {
          const found = await detector.detect(this.video);
          const text = found.find((b) => b.rawValue)?.rawValue;
          if (text && this.running) {
            this.stop();
            return text;
          }
        } catch {
          // A frame without a readable code.
        }
      }
      await new Promise((r) => setTimeout(r, 120));
    }
    return null;
  }

  stop() {
    this.running = false;
    for (const track of this.stream?.getTracks() ?? []) track.stop();
    this.stream = null;
    this.video.srcObject = null;
  }
}
