// The launcher page of the phone application: why the phone landed here.
const REASONS = {
  disabled: 'La télécommande est désactivée sur l\'ordinateur. Activez-la puis scannez le QR code.',
  expired: 'Ce lien n\'est plus valable. Scannez le QR code affiché sur l\'ordinateur.',
  replaced: 'Un autre téléphone a pris la main. Scannez le QR code pour la reprendre.',
};
const reason = new URLSearchParams(location.search).get('reason');
const place = document.getElementById('reason');
place.textContent = REASONS[reason] || 'Scannez le QR code affiché sur l\'ordinateur pour piloter Orbelo.';
if ('serviceWorker' in navigator) navigator.serviceWorker.register('/sw.js', { scope: '/' }).catch(() => {});
