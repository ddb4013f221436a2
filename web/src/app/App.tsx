export function App() {
  return <main className="app">澄听接诊录音</main>;
}
