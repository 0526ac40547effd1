// A spring animator whose `current` and `velocity` views can read; it steps on animation frames and stops
// itself once it rests on its target. When the system asks for reduced motion it jumps to its target.
import { reducedMotion, springStep } from './motion';

export class Spring {
  current = $state(0);
  velocity = $state(0);
  target: number;
  #frame: number | null = null;
  #last = 0;

  constructor(
    value: number,
    private readonly stiffness: number,
    private readonly damping: number,
    private readonly precision = 0.01,
  ) {
    this.current = value;
    this.target = value;
  }

  set(target: number, instant = false): void {
    this.target = target;
    if (instant || reducedMotion()) {
      this.stop();
      this.current = target;
      this.velocity = 0;
      return;
    }
    if (this.#frame === null) {
      this.#last = performance.now();
      this.#frame = requestAnimationFrame((t) => this.#step(t));
    }
  }

  stop(): void {
    if (this.#frame !== null) cancelAnimationFrame(this.#frame);
    this.#frame = null;
  }

  #step(now: number): void {
    const dt = Math.max(0, (now - this.#last) / 1000);
    this.#last = now;
    const s = springStep(this.current, this.velocity, this.target, this.stiffness, this.damping, this.precision, dt);
    this.current = s.current;
    this.velocity = s.velocity;
    this.#frame = s.done ? null : requestAnimationFrame((t) => this.#step(t));
  }
}
